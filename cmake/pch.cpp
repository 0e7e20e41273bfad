// The owner of a precompiled header: compiled once so that other targets can reuse its PCH.

# Writes a C++ source that holds each image file's Base64 text as a named string constant.
# Usage: mirabel_resources.py OUTPUT CONSTANT=FILE ...
import base64
import sys

output, pairs = sys.argv[1], sys.argv[2:]
lines = ["// Generated from src/mirabel/ads/resources at build time; do not edit.",
         '#include "src/mirabel/ads/MMResourceStrings.h"', "",
         "namespace quillan::mirabel::resources {", ""]
for pair in pairs:
    name, path = pair.split("=", 1)
    with open(path, "rb") as f:
        text = base64.b64encode(f.read()).decode("ascii")
    # Split into short literals so no line grows past what compilers and editors take well.
    chunks = [text[i:i + 100] for i in range(0, len(text), 100)] or [""]
    lines.append("const char* const %s =" % name)
    lines.extend('    "%s"' % chunk for chunk in chunks)
    lines[-1] += ";"
lines += ["", "} // namespace quillan::mirabel::resources", ""]
with open(output, "w") as f:
    f.write("\n".join(lines))

/*
 * Keeps a process-wide set of class names behind one mutex, and turns the compiler's type records
 * into readable names, superclass chains and object descriptions. The registry functions share
 * that set and take the lock on each access. The naming functions hold no state and build on one
 * another: demangle feeds className, which feeds classHierarchy and objectDescription.
 */
#include "platform/foundation/Runtime.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>

namespace quillan::foundation {

namespace {

// Both live for the run: registrations run during static initialisation, in any order, and
// lookups may come while the program exits.
std::mutex& classNamesMutex() {
    static auto* m = new std::mutex();
    return *m;
}
std::set<std::string, std::less<>>& classNames() {
    // The transparent std::less<> lets find and contains compare a string_view directly, without
    // building a std::string.
    static auto* names = new std::set<std::string, std::less<>>();
    return *names;
}

} // namespace

void registerClassName(std::string name) {
    if (name.empty()) return;
    std::lock_guard lock(classNamesMutex());
    // The set keeps no count, so a name registered twice is gone after a single
    // unregisterClassName.
    classNames().insert(std::move(name));
}

void unregisterClassName(std::string_view name) {
    std::lock_guard lock(classNamesMutex());
    if (auto it = classNames().find(name); it != classNames().end()) classNames().erase(it);
}

bool classExists(std::string_view name) {
    std::lock_guard lock(classNamesMutex());
    return classNames().contains(name);
}

std::vector<std::string> registeredClassNames() {
    std::lock_guard lock(classNamesMutex());
    // Copied while the lock is held, so later registrations don't disturb the caller's list.
    return {classNames().begin(), classNames().end()};
}

std::string demangle(const char* name) {
    if (!name) return "";
    int status = 0;
    // Given no buffer, the call allocates its result with malloc, so it must go back through
    // std::free once copied; on failure it is null, which free accepts.
    char* demangled = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    std::string out = status == 0 && demangled ? demangled : name;
    std::free(demangled);
    return out;
}

std::string className(const std::type_info& type) {
    std::string name = demangle(type.name());
    // Drop namespaces (but not inside template arguments).
    auto lt = name.find('<');
    // The search starts at the first "<" and runs backwards: in "ns::Box<ns::Item>" lt is 7 and
    // cut is 2, giving "Box<ns::Item>".
    auto cut = name.rfind("::", lt == std::string::npos ? std::string::npos : lt);
    if (cut != std::string::npos) name = name.substr(cut + 2);
    return name;
}

namespace {

// The first public base of a class, from the records the compiler keeps for every polymorphic
// type (single or multiple inheritance); null for a class without one.
const std::type_info* firstPublicBase(const std::type_info& type) {
    // This record describes a lone base that is public and non-virtual; other shapes with bases
    // use the one below.
    if (const auto* single = dynamic_cast<const abi::__si_class_type_info*>(&type)) return single->__base_type;
    if (const auto* multiple = dynamic_cast<const abi::__vmi_class_type_info*>(&type)) {
        for (unsigned i = 0; i < multiple->__base_count; ++i) {
            const auto& base = multiple->__base_info[i];
            // Bases come in declaration order, and non-public ones are passed over.
            if (base.__offset_flags & abi::__base_class_type_info::__public_mask) return base.__base_type;
        }
    }
    return nullptr;
}

} // namespace

std::vector<std::string> classHierarchy(const std::type_info& type) {
    std::vector<std::string> chain{className(type)};
    for (const std::type_info* base = firstPublicBase(type); base; base = firstPublicBase(*base)) {
        const std::string name = demangle(base->name());
        // Tested on the full name, since className would already have cut off "std::".
        if (name.starts_with("std::") || name.starts_with("__")) break;
        chain.push_back(className(*base));
    }
    return chain;
}

std::string objectDescription(const void* object, const std::type_info& type) {
    if (!object) return "(null)";
    // Room for "0x", two hex digits per byte and the terminator: 19 characters with 8-byte
    // pointers.
    char address[2 + 2 * sizeof(void*) + 1];
    std::snprintf(address, sizeof address, "0x%llx",
                  static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(object)));
    return "<" + className(type) + ": " + address + ">";
}

} // namespace quillan::foundation

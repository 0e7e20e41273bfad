#pragma once
// The little of an object runtime that the program asks of it: which classes are present in the
// process (asked by name), the readable name of a type, and an object's short description.
// Any thread.
//
// Classes are present when something registered them: a library registers the classes it
// offers by name (a ClassRegistration at namespace scope in the file that defines the class, so
// the name is there exactly when the file is linked in), and tests add or remove names to play a
// host that links one library or another.

#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <type_traits>
#include <vector>

namespace quillan::foundation {

void registerClassName(std::string name);
void unregisterClassName(std::string_view name);
bool classExists(std::string_view name);
// Every name registered, sorted.
std::vector<std::string> registeredClassNames();

struct ClassRegistration {
    explicit ClassRegistration(std::string name) { registerClassName(std::move(name)); }
};

// The demangled form of a C++ symbol or type name; the text as it is when it is not mangled.
std::string demangle(const char* name);

// A type's name without its namespaces ("FeedTableViewController"; template arguments keep theirs).
std::string className(const std::type_info& type);

// The class and each superclass up to its root, each as className gives it ("FeedTableViewController",
// "TableViewController", …), read from the run time's own records of the program's classes. A
// class's superclass is its first public base; the standard library's helpers (such as
// enable_shared_from_this) are no classes of the object model, so the chain ends before them.
std::vector<std::string> classHierarchy(const std::type_info& type);

// "<ClassName: 0x…>": the class name and the object's address, stable for the object's life.
std::string objectDescription(const void* object, const std::type_info& type);

template <class T>
std::string objectDescription(const T& object) {
    // The most derived object's address, as a pointer to it anywhere else would print.
    if constexpr (std::is_polymorphic_v<T>) return objectDescription(dynamic_cast<const void*>(&object), typeid(object));
    else return objectDescription(static_cast<const void*>(&object), typeid(object));
}

// "(null)" for no object, as a log line shows it.
template <class T>
std::string objectDescription(const std::shared_ptr<T>& object) {
    return object ? objectDescription(*object) : std::string("(null)");
}

} // namespace quillan::foundation

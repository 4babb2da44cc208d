#pragma once
// What the three parts of the .NET host share: the host's state, the
// runtime helpers of the hosting part, the member lookups and the exception
// translation of the calling part, and the argument fitting and conversion
// of the conversion part. Only the host's own files include it.
#include <mono/jit/jit.h>
#include <mono/metadata/appdomain.h>
#include <mono/metadata/class.h>
#include <mono/metadata/object.h>

#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "halvane/dotnet_host.h"

namespace karvost::halvane {

struct DotNetHost::State {
  mutable std::mutex mutex;
  bool started = false;
  bool start_attempted = false;
  std::string start_error;  // message of the failed first start
  std::string kind;
  MonoDomain* domain = nullptr;
  std::thread::id init_thread;
  std::vector<MonoImage*> images;  // corlib first, then in reference order
  std::vector<std::string> assembly_names;
  std::unordered_map<std::string, MonoClass*> class_cache;
  MonoClass* list_class = nullptr;  // System.Collections.Generic.List`1
};

namespace detail {

// Hosting (dotnet_host.cpp).
// The current domain, the calling thread attached to it first.
MonoDomain* domain_of(DotNetHost& host);
std::string to_utf8(MonoString* s);
// "Namespace.Name", nested classes as "Outer+Inner".
std::string class_full_name(MonoClass* klass);

// Calling (dotnet_calls.cpp).
// Turns a thrown .NET exception into our error.
[[noreturn]] void throw_exception(MonoObject* exc);

// Conversion (dotnet_values.cpp).
int class_type_code(MonoClass* klass);
// How well a value fits a parameter type or class: 0 = not at all, higher =
// better.
int fit_type(const NetValue& v, MonoType* t);
int fit_class(const NetValue& v, MonoClass* klass);
// A value as a .NET object of the parameter class: boxed for value types
// (the caller unboxes where the runtime wants the raw value), the object
// itself for reference types. Only called after fit_class accepted it.
MonoObject* convert(MonoDomain* domain, const NetValue& v, MonoClass* klass);

}  // namespace detail
}  // namespace karvost::halvane

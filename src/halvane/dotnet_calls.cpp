// Calling into the .NET runtime: constructors, properties, fields and
// methods, the overload that fits the arguments best, collections, and the
// translation of .NET exceptions into our errors.
#include "halvane/dotnet_host.h"

#include <fmt/format.h>
#include <mono/metadata/class.h>
#include <mono/metadata/object.h>
#include <mono/metadata/reflection.h>

#include <cstring>

#include "halvane/dotnet_internal.h"

namespace karvost::halvane {

using namespace detail;

namespace detail {

// Declared ahead because throw_exception needs it before its definition.
MonoMethod* find_getter(MonoClass* klass, const char* name);

// Turns a managed exception into a C++ one and never returns. The chain runs from the exception's
// own class up to System.Object, so its front is the actual type and a handler can also look for a
// base class. Null references get their own C++ type.
[[noreturn]] void throw_exception(MonoObject* exc) {
  MonoClass* klass = mono_object_get_class(exc);
  std::vector<std::string> chain;
  for (MonoClass* k = klass; k; k = mono_class_get_parent(k)) chain.push_back(class_full_name(k));
  std::string message;
  if (MonoMethod* getter = find_getter(klass, "Message")) {
    MonoObject* inner = nullptr;
    MonoObject* m = mono_runtime_invoke(getter, exc, nullptr, &inner);
    // Reading Message runs managed code that may itself throw. In that case the message stays
    // empty and the original exception is still the one reported.
    if (!inner && m) message = to_utf8(reinterpret_cast<MonoString*>(m));
  }
  std::string type = chain.front();
  if (type == "System.NullReferenceException") throw NullReferenceError(type, message, chain);
  throw DotNetError(type, message, chain);
}

// Searches the class and its bases first, so the most derived declaration wins. Interfaces follow,
// with the interfaces they extend, which finds properties that are implemented explicitly and so
// do not carry the plain name on the class. Returns null when nothing matches.
MonoProperty* find_property(MonoClass* klass, const char* name, bool with_interfaces) {
  for (MonoClass* k = klass; k; k = mono_class_get_parent(k)) {
    if (MonoProperty* p = mono_class_get_property_from_name(k, name)) return p;
  }
  if (with_interfaces) {
    for (MonoClass* k = klass; k; k = mono_class_get_parent(k)) {
      void* iter = nullptr;
      while (MonoClass* itf = mono_class_get_interfaces(k, &iter)) {
        if (MonoProperty* p = find_property(itf, name, true)) return p;
      }
    }
  }
  return nullptr;
}

MonoMethod* find_getter(MonoClass* klass, const char* name) {
  MonoProperty* p = find_property(klass, name, true);
  return p ? mono_property_get_get_method(p) : nullptr;
}

bool is_static(MonoMethod* m) { return (mono_method_get_flags(m, nullptr) & 0x0010) != 0; }

// Methods named `name` with `n_args` parameters, of the class, its bases and
// (for instance methods) its interfaces.
void collect_methods(MonoClass* klass, const char* name, std::size_t n_args, bool want_static,
                     std::vector<MonoMethod*>& out, bool interfaces) {
  // Starting at the most derived class puts its methods first in the list. An override and the
  // base method it replaces can both be collected; choose keeps the earlier of two equal scores,
  // so the order matters.
  for (MonoClass* k = klass; k; k = mono_class_get_parent(k)) {
    void* iter = nullptr;
    while (MonoMethod* m = mono_class_get_methods(k, &iter)) {
      if (std::strcmp(mono_method_get_name(m), name) != 0) continue;
      if (is_static(m) != want_static) continue;
      MonoMethodSignature* sig = mono_method_signature(m);
      if (!sig || mono_signature_get_param_count(sig) != n_args) continue;
      out.push_back(m);
    }
    // Static lookups climb the bases but skip the interfaces.
    if (want_static) continue;
    if (interfaces) {
      void* it = nullptr;
      while (MonoClass* itf = mono_class_get_interfaces(k, &it)) collect_methods(itf, name, n_args, false, out, true);
    }
  }
}

// Tests the name alone, whatever the parameters and whether static or not, so a true result does
// not mean that a particular call will succeed.
bool has_method_named(MonoClass* klass, const char* name) {
  for (MonoClass* k = klass; k; k = mono_class_get_parent(k)) {
    void* iter = nullptr;
    while (MonoMethod* m = mono_class_get_methods(k, &iter)) {
      if (std::strcmp(mono_method_get_name(m), name) == 0) return true;
    }
    void* it = nullptr;
    while (MonoClass* itf = mono_class_get_interfaces(k, &it)) {
      if (has_method_named(itf, name)) return true;
    }
  }
  return false;
}

}  // namespace detail

namespace {

// Lists the kinds of the arguments rather than their values, for the messages about calls that no
// overload accepts.
std::string describe_args(const NetArgs& args) {
  std::string out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) out += ", ";
    out += args[i].kind_name();
  }
  return out;
}

// Chooses the overload that accepts the arguments best.
MonoMethod* choose(const std::vector<MonoMethod*>& candidates, const NetArgs& args) {
  // Each candidate must take exactly args.size() parameters, because args is indexed once per
  // parameter without a range check. Returns null when no candidate fits.
  MonoMethod* best = nullptr;
  // Starts below zero so that a method without parameters, whose score stays 0, can still be
  // chosen.
  int best_score = -1;
  for (MonoMethod* m : candidates) {
    MonoMethodSignature* sig = mono_method_signature(m);
    void* iter = nullptr;
    int score = 0;
    std::size_t i = 0;
    bool ok = true;
    while (MonoType* t = mono_signature_get_params(sig, &iter)) {
      int f = fit_type(args[i++], t);
      // One argument that does not fit rules the method out, however well the others do.
      if (f == 0) {
        ok = false;
        break;
      }
      score += f;
    }
    // The fits are added up: 3 and 2 give 5 and beat 2 and 2 with 4. A later method that also
    // reaches 5 does not replace the first.
    if (ok && score > best_score) {
      best = m;
      best_score = score;
    }
  }
  return best;
}

// Invokes with checked, converted arguments; `target` is the boxed or
// reference object (null for static methods).
// Pinned GC handles for the duration of one call: the converted arguments
// live in heap vectors, which the collector does not scan, and value-type
// arguments are passed as pointers into their boxes, which must not move.
class PinnedArgs {
 public:
  // Room for the arguments and the target is reserved up front, so storing a handle does not have
  // to reallocate.
  explicit PinnedArgs(std::size_t n) { handles_.reserve(n + 1); }
  ~PinnedArgs() {
    for (std::uint32_t h : handles_) mono_gchandle_free(h);
  }
  // A copy would free the same handles a second time.
  PinnedArgs(const PinnedArgs&) = delete;
  PinnedArgs& operator=(const PinnedArgs&) = delete;
  // Returns its argument so that it can wrap an expression. Null needs no handle and passes
  // through. The 1 asks Mono for a pinned handle, which keeps the object alive and also in place.
  MonoObject* pin(MonoObject* o) {
    if (o) handles_.push_back(mono_gchandle_new(o, 1));
    return o;
  }

 private:
  std::vector<std::uint32_t> handles_;
};

// Converts the arguments, runs the method and returns its raw result, which is null for a void
// method. The callers pick the method with choose beforehand, so the conversion meets arguments
// already judged to fit. A managed exception leaves as a C++ exception, and the pins are released
// on that path too.
MonoObject* invoke(MonoDomain* domain, MonoMethod* method, MonoObject* target, const NetArgs& args) {
  MonoMethodSignature* sig = mono_method_signature(method);
  PinnedArgs pins(args.size());
  pins.pin(target);
  std::vector<MonoObject*> boxed(args.size(), nullptr);
  std::vector<void*> params(args.size(), nullptr);
  void* iter = nullptr;
  std::size_t i = 0;
  while (MonoType* t = mono_signature_get_params(sig, &iter)) {
    MonoClass* pk = mono_class_from_mono_type(t);
    // Pinned before the next argument is converted, since that conversion may allocate and so
    // start a collection.
    boxed[i] = pins.pin(convert(domain, args[i], pk));
    // Nullable is itself a value type, so it has to be excluded by name here to reach the other
    // branch.
    if (mono_class_is_valuetype(pk) && !mono_class_is_nullable(pk)) {
      params[i] = mono_object_unbox(boxed[i]);
    } else {
      // Reference types go as they are; a Nullable goes as the boxed
      // underlying value, or null.
      params[i] = boxed[i];
    }
    ++i;
  }
  void* obj = nullptr;
  if (target) {
    // Instance methods of a struct expect a pointer to its data, not to the box around it. The
    // method works on the box's own contents, so what a struct constructor or a mutating method
    // writes stays in the target.
    obj = mono_class_is_valuetype(mono_object_get_class(target)) ? mono_object_unbox(target) : target;
  }
  MonoObject* exc = nullptr;
  MonoObject* result = mono_runtime_invoke(method, obj, params.empty() ? nullptr : params.data(), &exc);
  // Checked before the result is used, because the result has no meaning once an exception was
  // raised.
  if (exc) throw_exception(exc);
  return result;
}

// Shared entry check of the instance operations. A null object gives the same C++ error type as a
// null reference raised inside .NET, so callers can handle both alike. The class returned is the
// object's runtime class; out is set only on success.
MonoClass* resolve(const NetObject& object, std::string_view what, std::string_view name, MonoObject** out) {
  MonoObject* o = object.get();
  if (!o) {
    throw NullReferenceError("System.NullReferenceException",
                             fmt::format("{} {} called on a null .NET object", what, name),
                             {"System.NullReferenceException", "System.SystemException", "System.Exception"});
  }
  *out = o;
  return mono_object_get_class(o);
}

}  // namespace

// ---------------------------------------------------------------------------
// Objects, properties and methods

NetObject DotNetHost::construct(NetClass klass, const NetArgs& args) {
  MonoDomain* domain = domain_of(*this);
  if (!klass) throw TypeError("Cannot construct an object of a null .NET class");
  MonoClass* k = klass.get();
  std::vector<MonoMethod*> ctors;
  collect_methods(k, ".ctor", args.size(), false, ctors, false);
  // Only the class's own constructors count, not those of its bases.
  std::erase_if(ctors, [k](MonoMethod* m) { return mono_method_get_class(m) != k; });
  // Allocates without running a constructor; the fields are zero until invoke runs the chosen one.
  MonoObject* obj = mono_object_new(domain, k);
  if (!obj) throw TypeError(fmt::format("Cannot create an object of .NET class {}", klass.full_name()));
  // A struct need not declare a constructor without parameters, so here the zeroed object is
  // already the finished value.
  if (ctors.empty() && args.empty() && mono_class_is_valuetype(k)) return NetObject(obj);  // zeroed struct
  MonoMethod* ctor = choose(ctors, args);
  if (!ctor) {
    throw TypeError(fmt::format("No constructor of .NET class {} takes ({})", klass.full_name(), describe_args(args)));
  }
  invoke(domain, ctor, obj, args);
  return NetObject(obj);
}

NetObject DotNetHost::construct(std::string_view full_class_name, const NetArgs& args) {
  return construct(get_class(full_class_name), args);
}

NetValue DotNetHost::get_property(const NetObject& object, std::string_view name) {
  MonoDomain* domain = domain_of(*this);
  MonoObject* o = nullptr;
  MonoClass* k = resolve(object, "Property", name, &o);
  std::string n(name);
  MonoProperty* p = find_property(k, n.c_str(), true);
  MonoMethod* getter = p ? mono_property_get_get_method(p) : nullptr;
  // A write-only property and a static one end in the same error as a missing one.
  if (!getter || is_static(getter)) {
    throw TypeError(fmt::format(".NET class {} has no readable property {}", class_full_name(k), name));
  }
  // The getter found may belong to a base class or an interface; this switches to the
  // implementation that the object's own class supplies.
  getter = mono_object_get_virtual_method(o, getter);
  return to_value(invoke(domain, getter, o, {}));
}

void DotNetHost::set_property(const NetObject& object, std::string_view name, const NetValue& value) {
  MonoDomain* domain = domain_of(*this);
  MonoObject* o = nullptr;
  MonoClass* k = resolve(object, "Property", name, &o);
  std::string n(name);
  MonoProperty* p = find_property(k, n.c_str(), true);
  MonoMethod* setter = p ? mono_property_get_set_method(p) : nullptr;
  if (!setter || is_static(setter)) {
    throw TypeError(fmt::format(".NET class {} has no writable property {}", class_full_name(k), name));
  }
  setter = mono_object_get_virtual_method(o, setter);
  NetArgs args{value};
  // With a single candidate, choose serves as a type check: null means that the value does not fit
  // the setter's parameter.
  if (!choose({setter}, args)) {
    throw TypeError(fmt::format("Property {}.{} cannot take a {} value", class_full_name(k), name, value.kind_name()));
  }
  invoke(domain, setter, o, args);
}

NetValue DotNetHost::get_static_property(NetClass klass, std::string_view name) {
  MonoDomain* domain = domain_of(*this);
  std::string n(name);
  // Bases are searched but interfaces are not. There is no object either, so no virtual lookup
  // follows.
  MonoProperty* p = find_property(klass.get(), n.c_str(), false);
  MonoMethod* getter = p ? mono_property_get_get_method(p) : nullptr;
  if (!getter || !is_static(getter)) {
    throw TypeError(fmt::format(".NET class {} has no static property {}", klass.full_name(), name));
  }
  return to_value(invoke(domain, getter, nullptr, {}));
}

void DotNetHost::set_static_property(NetClass klass, std::string_view name, const NetValue& value) {
  MonoDomain* domain = domain_of(*this);
  std::string n(name);
  MonoProperty* p = find_property(klass.get(), n.c_str(), false);
  MonoMethod* setter = p ? mono_property_get_set_method(p) : nullptr;
  if (!setter || !is_static(setter)) {
    throw TypeError(fmt::format(".NET class {} has no writable static property {}", klass.full_name(), name));
  }
  NetArgs args{value};
  if (!choose({setter}, args)) {
    throw TypeError(fmt::format("Property {}.{} cannot take a {} value", klass.full_name(), name, value.kind_name()));
  }
  invoke(domain, setter, nullptr, args);
}

NetValue DotNetHost::get_field(const NetObject& object, std::string_view name) {
  MonoDomain* domain = domain_of(*this);
  MonoObject* o = nullptr;
  MonoClass* k = resolve(object, "Field", name, &o);
  std::string n(name);
  MonoClassField* f = mono_class_get_field_from_name(k, n.c_str());
  if (!f) throw TypeError(fmt::format(".NET class {} has no field {}", class_full_name(k), name));
  // Mono boxes a value-type field here, so to_value receives an object for either sort of field.
  return to_value(mono_field_get_value_object(domain, f, o));
}

NetValue DotNetHost::get_static_field(NetClass klass, std::string_view name) {
  MonoDomain* domain = domain_of(*this);
  std::string n(name);
  MonoClassField* f = klass ? mono_class_get_field_from_name(klass.get(), n.c_str()) : nullptr;
  if (!f) throw TypeError(fmt::format(".NET class {} has no field {}", klass.full_name(), name));
  return to_value(mono_field_get_value_object(domain, f, nullptr));
}

NetValue DotNetHost::call(const NetObject& object, std::string_view method, const NetArgs& args) {
  MonoDomain* domain = domain_of(*this);
  MonoObject* o = nullptr;
  MonoClass* k = resolve(object, "Method", method, &o);
  std::string n(method);
  // The class's own methods first; those of its interfaces (explicit
  // implementations) only when none of them takes the arguments.
  std::vector<MonoMethod*> candidates;
  collect_methods(k, n.c_str(), args.size(), false, candidates, false);
  MonoMethod* m = choose(candidates, args);
  if (!m) {
    // Cleared because the second search collects the class's own methods again along with those of
    // the interfaces.
    candidates.clear();
    collect_methods(k, n.c_str(), args.size(), false, candidates, true);
    m = choose(candidates, args);
  }
  if (!m) {
    throw TypeError(fmt::format("No method {}.{} takes ({})", class_full_name(k), method, describe_args(args)));
  }
  // The chosen method may be an interface or base declaration; the object's own override has to
  // run instead.
  m = mono_object_get_virtual_method(o, m);
  return to_value(invoke(domain, m, o, args));
}

NetValue DotNetHost::call_static(NetClass klass, std::string_view method, const NetArgs& args) {
  MonoDomain* domain = domain_of(*this);
  if (!klass) throw TypeError("Static method called on a null .NET class");
  std::string n(method);
  std::vector<MonoMethod*> candidates;
  // Static methods inherited from base classes are candidates too, with those of the class itself
  // ahead of them.
  collect_methods(klass.get(), n.c_str(), args.size(), true, candidates, false);
  MonoMethod* m = choose(candidates, args);
  if (!m) {
    throw TypeError(fmt::format("No static method {}.{} takes ({})", klass.full_name(), method, describe_args(args)));
  }
  return to_value(invoke(domain, m, nullptr, args));
}

NetValue DotNetHost::call_static(std::string_view full_class_name, std::string_view method, const NetArgs& args) {
  return call_static(get_class(full_class_name), method, args);
}

bool DotNetHost::is_instance_of(const NetObject& object, NetClass klass) {
  domain_of(*this);
  MonoObject* o = object.get();
  // A null object or a null class gives false rather than an error.
  return o && klass && mono_object_isinst(o, klass.get()) != nullptr;
}

// Looks for a property, then a field, then a method, and answers false for a null object. A
// property counts even when it has no getter, so true does not promise that get_property works.
bool DotNetHost::has_member(const NetObject& object, std::string_view name) {
  domain_of(*this);
  MonoObject* o = object.get();
  if (!o) return false;
  MonoClass* k = mono_object_get_class(o);
  std::string n(name);
  if (find_property(k, n.c_str(), true)) return true;
  if (mono_class_get_field_from_name(k, n.c_str())) return true;
  return has_method_named(k, n.c_str());
}

// ---------------------------------------------------------------------------
// Collections

void DotNetHost::for_each_element(const NetObject& collection, const std::function<void(const NetValue&)>& visit) {
  MonoDomain* domain = domain_of(*this);
  MonoObject* o = nullptr;
  MonoClass* k = resolve(collection, "Iteration", "of elements", &o);
  // Arrays are read straight from memory, without a managed call per element. For several
  // dimensions, mono_array_length counts all elements, so a 2 by 3 array gives 6 visits, with the
  // last index running fastest.
  if (mono_class_get_rank(k) > 0) {
    auto* arr = reinterpret_cast<MonoArray*>(o);
    MonoClass* elem = mono_class_get_element_class(k);
    const bool value_type = mono_class_is_valuetype(elem);
    const int size = mono_array_element_size(k);
    const std::size_t n = mono_array_length(arr);
    for (std::size_t i = 0; i < n; ++i) {
      char* addr = mono_array_addr_with_size(arr, size, i);
      // A value-type array stores the data itself, which must be boxed first; a reference array
      // stores pointers. With 4-byte elements, index 2 lies 8 bytes past the start.
      MonoObject* e = value_type ? mono_value_box(domain, elem, addr) : *reinterpret_cast<MonoObject**>(addr);
      visit(to_value(e));
    }
    return;
  }
  NetValue enumerator = call(collection, "GetEnumerator", {});
  // The enumerator may be a struct, as with List. Its position then lives in this one box, and
  // since invoke works on the box in place, every MoveNext continues from the last. Visit runs
  // between the steps, so changing a List there makes the next MoveNext throw.
  NetObject it = enumerator.as_object();
  if (it.is_null()) throw TypeError(fmt::format(".NET {} gave no enumerator", class_full_name(k)));
  while (call(it, "MoveNext", {}).as_bool()) visit(get_property(it, "Current"));
}

// Copies the whole sequence first, so the caller can change the collection while going through the
// result.
std::vector<NetValue> DotNetHost::elements(const NetObject& collection) {
  std::vector<NetValue> out;
  for_each_element(collection, [&](const NetValue& v) { out.push_back(v); });
  return out;
}

std::pair<NetValue, NetValue> DotNetHost::key_value(const NetObject& pair) {
  return {get_property(pair, "Key"), get_property(pair, "Value")};
}

NetObject DotNetHost::make_list(NetClass element_class) {
  MonoDomain* domain = domain_of(*this);
  if (!element_class) throw TypeError("A .NET List needs an element class");
  MonoClass* list_def;
  {
    // The lock covers just the read of the pointer and is released before the reflection calls
    // below.
    std::lock_guard lock(state_->mutex);
    list_def = state_->list_class;
  }
  // List<T> through reflection: typeof(List<>).MakeGenericType(T).
  NetObject def_type(reinterpret_cast<MonoObject*>(mono_type_get_object(domain, mono_class_get_type(list_def))));
  NetObject elem_type(reinterpret_cast<MonoObject*>(mono_type_get_object(domain, mono_class_get_type(element_class.get()))));
  MonoClass* system_type = get_class("System.Type").get();
  // One slot, because List has a single type parameter.
  MonoArray* type_args = mono_array_new(domain, system_type, 1);
  // Stored through the Mono macro so that the garbage collector learns of the reference; a plain
  // assignment would bypass its write barrier.
  mono_array_setref(type_args, 0, elem_type.get());
  NetObject type_args_obj(reinterpret_cast<MonoObject*>(type_args));
  // MakeGenericType takes a params array of types, so the array counts as one argument in the
  // overload search.
  NetObject made = call(def_type, "MakeGenericType", {NetValue(type_args_obj)}).as_object();
  // The result is a reflection object; it is turned back into a class that construct can use to
  // create the empty list.
  MonoType* list_type = mono_reflection_type_get_type(reinterpret_cast<MonoReflectionType*>(made.get()));
  MonoClass* list_class = mono_class_from_mono_type(list_type);
  return construct(NetClass(list_class), {});
}

void DotNetHost::list_add(const NetObject& list, const NetValue& value) {
  // List<T>.Add(T) only: the untyped IList.Add(object) would take anything
  // and leave the type check to the runtime.
  MonoDomain* domain = domain_of(*this);
  MonoObject* o = nullptr;
  MonoClass* k = resolve(list, "Method", "Add", &o);
  std::vector<MonoMethod*> candidates;
  collect_methods(k, "Add", 1, false, candidates, false);
  NetArgs args{value};
  // Null here means that the value does not fit the list's element type, so a wrong value is
  // refused before any managed code runs.
  MonoMethod* m = choose(candidates, args);
  if (!m) {
    throw TypeError(fmt::format("A {} cannot take a {} value", class_full_name(k), value.kind_name()));
  }
  invoke(domain, m, o, args);
}

NetObject DotNetHost::make_datetime(const NetDateTimeParts& p) {
  // Picks the DateTime constructor with seven integers, so sub_millisecond_ticks is not carried
  // over. Parts outside the calendar make .NET throw, which surfaces as a DotNetError.
  return construct("System.DateTime", {NetValue(p.year), NetValue(p.month), NetValue(p.day), NetValue(p.hour),
                                       NetValue(p.minute), NetValue(p.second), NetValue(p.millisecond)});
}

NetDateTimeParts DotNetHost::read_datetime(const NetObject& dt) {
  // Compares the exact class name, so related types such as System.DateTimeOffset are refused as
  // well.
  if (dt.net_class().full_name() != "System.DateTime") {
    throw TypeError(fmt::format("Expected a .NET System.DateTime, got {}", dt.is_null() ? "null" : dt.type_name()));
  }
  NetDateTimeParts p;
  p.year = get_property(dt, "Year").as_int32();
  p.month = get_property(dt, "Month").as_int32();
  p.day = get_property(dt, "Day").as_int32();
  p.hour = get_property(dt, "Hour").as_int32();
  p.minute = get_property(dt, "Minute").as_int32();
  p.second = get_property(dt, "Second").as_int32();
  p.millisecond = get_property(dt, "Millisecond").as_int32();
  // A tick is 100 nanoseconds, so 10000 make a millisecond. Ticks of 12345678 leave 5678, which is
  // 567.8 microseconds beyond the whole millisecond.
  p.sub_millisecond_ticks = static_cast<int>(get_property(dt, "Ticks").as_int64() % 10000);
  return p;
}

}  // namespace karvost::halvane

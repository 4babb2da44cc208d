#pragma once
// Error kinds of the system. Every failure is an exception carrying the
// message text that users and callers see; the class tells its kind.
#include <stdexcept>
#include <string>

namespace karvost {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  // Kind name, as shown in error records ("ValueError", "KeyError", ...).
  virtual const char* kind() const noexcept { return "Error"; }
};

#define KARVOST_ERROR_KIND(Name, Base)                              \
  class Name : public Base {                                        \
   public:                                                          \
    using Base::Base;                                               \
    const char* kind() const noexcept override { return #Name; }    \
  };

KARVOST_ERROR_KIND(ValueError, Error)
KARVOST_ERROR_KIND(TypeError, Error)
KARVOST_ERROR_KIND(KeyError, Error)
KARVOST_ERROR_KIND(IndexError, Error)
KARVOST_ERROR_KIND(RuntimeError, Error)
KARVOST_ERROR_KIND(NotImplementedError, Error)
KARVOST_ERROR_KIND(OSError, Error)
KARVOST_ERROR_KIND(FileNotFoundError, OSError)
KARVOST_ERROR_KIND(FileExistsError, OSError)
KARVOST_ERROR_KIND(PermissionError, OSError)
KARVOST_ERROR_KIND(ImportError, Error)
// A settings file or settings value that fails validation.
KARVOST_ERROR_KIND(SettingsError, ValueError)

}  // namespace karvost

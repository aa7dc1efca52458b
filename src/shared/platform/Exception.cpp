/*
 * Turns exceptions into the class names and texts that log lines print, and raises
 * operating-system failures as EOSError. The project's exceptions answer through ClassName and
 * Message. Other std::exception types fall back to their demangled C++ type name and what().
 * DescribeCurrentException rethrows the exception in flight so it can sort it by type.
 */
#include "Exception.h"

#include <cxxabi.h>

#include <cstdlib>
#include <cstring>
#include <typeinfo>

namespace pelmar {

std::string ExceptionClassName(const std::exception& E) {
  if (const auto* P = dynamic_cast<const Exception*>(&E))
    return P->ClassName();
  const char* Mangled = typeid(E).name();
  int Status = 0;
  // When demangling fails, the raw mangled name is kept; free accepts the null Name that a failure
  // leaves.
  char* Name = abi::__cxa_demangle(Mangled, nullptr, nullptr, &Status);
  std::string Result = Status == 0 && Name != nullptr ? Name : Mangled;
  std::free(Name);
  return Result;
}

std::string ExceptionMessage(const std::exception& E) {
  if (const auto* Own = dynamic_cast<const Exception*>(&E))
    return Own->Message();
  return E.what();
}

std::string DescribeCurrentException() {
  try {
    throw;
  } catch (const Exception& E) {
    return std::string(E.ClassName()) + ": " + E.Message();
  } catch (const std::exception& E) {
    return E.what();
  } catch (...) {
    return "unknown exception";
  }
}

std::string SysErrorMessage(int Err) {
  char Buffer[256];
  // The GNU strerror_r returns the text, which need not be in Buffer.
  const char* Text = strerror_r(Err, Buffer, sizeof Buffer);
  return Text;
}

void RaiseLastOSError(int Err) {
  throw EOSError("System error. Code: " + std::to_string(Err) + ".\r\n" + SysErrorMessage(Err),
                 Err);
}

}  // namespace pelmar

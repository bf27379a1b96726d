#pragma once
#include <QString>
#include <stdexcept>

namespace comport {

// Error of the serial port stand-in: the call's text followed by
// " (win error code: %d)" filled with the Linux error number.
class EComPort : public std::runtime_error {
 public:
  EComPort(const QString& what, int code);
  int WinCode() const { return code_; }
  QString Message() const { return QString::fromLocal8Bit(this->what()); }

 private:
  int code_;
};

inline constexpr const char* kUnableToOpen = "Unable to open com port";
inline constexpr const char* kSetupCommFailed = "SetupComm function failed";
inline constexpr const char* kSetCommStateFailed = "SetCommState function failed";
inline constexpr const char* kSetCommTimeoutsFailed = "SetCommTimeouts failed";
inline constexpr const char* kReadFileFailed = "ReadFile function failed";
inline constexpr const char* kWriteFileFailed = "WriteFile function failed";
inline constexpr const char* kGetModemStatusFailed = "GetCommModemStatus function failed";

}  // namespace comport

// Operating-system errors in their Windows form: Win32 error codes and HRESULTs.
// The Linux stand-ins translate errno into the Win32 code that Windows gives for the same case.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace platform {

using Win32Error = uint32_t;
using HResult = uint32_t;

inline constexpr Win32Error kErrorSuccess = 0;
inline constexpr Win32Error kErrorFileNotFound = 2;
inline constexpr Win32Error kErrorPathNotFound = 3;
inline constexpr Win32Error kErrorTooManyOpenFiles = 4;
inline constexpr Win32Error kErrorAccessDenied = 5;
inline constexpr Win32Error kErrorInvalidHandle = 6;
inline constexpr Win32Error kErrorNotEnoughMemory = 8;
inline constexpr Win32Error kErrorInvalidData = 13;
inline constexpr Win32Error kErrorWriteProtect = 19;
inline constexpr Win32Error kErrorSharingViolation = 32;
inline constexpr Win32Error kErrorHandleEof = 38;
inline constexpr Win32Error kErrorNotSupported = 50;
inline constexpr Win32Error kErrorFileExists = 80;
inline constexpr Win32Error kErrorInvalidParameter = 87;
inline constexpr Win32Error kErrorDiskFull = 112;
inline constexpr Win32Error kErrorInvalidName = 123;
inline constexpr Win32Error kErrorDirNotEmpty = 145;
inline constexpr Win32Error kErrorBusy = 170;
inline constexpr Win32Error kErrorAlreadyExists = 183;
inline constexpr Win32Error kErrorFilenameExcedRange = 206;
inline constexpr Win32Error kErrorMoreData = 234;
inline constexpr Win32Error kErrorNoMoreItems = 259;
inline constexpr Win32Error kErrorDirectory = 267;
inline constexpr Win32Error kErrorRegistryCorrupt = 1015;
inline constexpr Win32Error kErrorKeyDeleted = 1018;
inline constexpr Win32Error kErrorNotFound = 1168;
inline constexpr Win32Error kErrorNoSuchLogonSession = 1312;
inline constexpr Win32Error kErrorResourceNameNotFound = 1814;
inline constexpr Win32Error kErrorClipboardNotOpen = 1418;
inline constexpr Win32Error kErrorNoMoreFiles = 18;
inline constexpr Win32Error kErrorGenFailure = 31;

// A Win32 error e as an HRESULT: 0x80070000 + e (0 stays 0).
constexpr HResult hresult_from_win32(Win32Error e) {
  return e == 0 ? 0u : (0x80070000u | (e & 0xFFFFu));
}

inline constexpr HResult kEFail = 0x80004005u;
inline constexpr HResult kClassNotRegistered = 0x80040154u;  // REGDB_E_CLASSNOTREG

// An error of one OS call, as the Windows layer would report it.
struct SysError {
  Win32Error code = kErrorGenFailure;
};

// The Win32 error that matches an errno value of this system (Linux stand-ins only).
Win32Error win32_error_from_errno(int err);

// The system's message text for an HRESULT, with trailing blanks and line breaks removed,
// or nothing when the system has no message for it (FormatMessageW on Windows).
std::optional<std::string> system_message(HResult code);

}  // namespace platform

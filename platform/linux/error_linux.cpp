// Win32-shaped errors on Linux: errno translated to the code Windows reports for the same case,
// and the English system-message texts for the codes that this program meets.
#include <cerrno>

#include "platform/error.h"

namespace platform {

// Several errno values share one code: EMFILE and ENFILE give kErrorTooManyOpenFiles, EACCES and
// EPERM give kErrorAccessDenied, and ENOSPC and EDQUOT give kErrorDiskFull. Any value not listed
// becomes kErrorGenFailure, and 0 becomes kErrorSuccess.
Win32Error win32_error_from_errno(int err) {
  switch (err) {
    case 0: return kErrorSuccess;
    case ENOENT: return kErrorFileNotFound;
    // ENOTDIR means some component of the path is not a folder, which Windows reports as a path
    // that cannot be found.
    case ENOTDIR: return kErrorPathNotFound;
    case EMFILE:
    case ENFILE: return kErrorTooManyOpenFiles;
    case EACCES:
    case EPERM: return kErrorAccessDenied;
    case EBADF: return kErrorInvalidHandle;
    case ENOMEM: return kErrorNotEnoughMemory;
    case EROFS: return kErrorWriteProtect;
    // ETXTBSY arises when writing to a file that is being executed, the nearest POSIX case to a
    // file held open by another process.
    case ETXTBSY: return kErrorSharingViolation;
    case EEXIST: return kErrorFileExists;
    case EINVAL: return kErrorInvalidParameter;
    case ENOSPC:
    case EDQUOT: return kErrorDiskFull;
    case ENAMETOOLONG: return kErrorFilenameExcedRange;
    case ENOTEMPTY: return kErrorDirNotEmpty;
    case EBUSY: return kErrorBusy;
    case EISDIR: return kErrorDirectory;
    case ENOTSUP: return kErrorNotSupported;
    // ELOOP, too many levels of symbolic links, has no Win32 counterpart closer than an invalid
    // name.
    case ELOOP: return kErrorInvalidName;
    default: return kErrorGenFailure;
  }
}

// Win32 codes are matched in their HRESULT form, so a caller passes hresult_from_win32(code) and
// not the bare code; these case labels also require hresult_from_win32 to be a constant
// expression. Any code not listed gives nullopt.
std::optional<std::string> system_message(HResult code) {
  // The texts Windows gives for these codes in its English system message table.
  switch (code) {
    case 0: return "The operation completed successfully.";
    case hresult_from_win32(kErrorFileNotFound): return "The system cannot find the file specified.";
    case hresult_from_win32(kErrorPathNotFound): return "The system cannot find the path specified.";
    case hresult_from_win32(kErrorAccessDenied): return "Access is denied.";
    case hresult_from_win32(kErrorInvalidHandle): return "The handle is invalid.";
    case hresult_from_win32(kErrorNotEnoughMemory):
      return "Not enough memory resources are available to process this command.";
    case hresult_from_win32(kErrorInvalidData): return "The data is invalid.";
    case hresult_from_win32(kErrorWriteProtect): return "The media is write protected.";
    case hresult_from_win32(kErrorSharingViolation):
      return "The process cannot access the file because it is being used by another process.";
    case hresult_from_win32(kErrorFileExists): return "The file exists.";
    case hresult_from_win32(kErrorInvalidParameter): return "The parameter is incorrect.";
    case hresult_from_win32(kErrorDiskFull): return "There is not enough space on the disk.";
    case hresult_from_win32(kErrorInvalidName):
      return "The filename, directory name, or volume label syntax is incorrect.";
    case hresult_from_win32(kErrorAlreadyExists):
      return "Cannot create a file when that file already exists.";
    case hresult_from_win32(kErrorMoreData): return "More data is available.";
    case hresult_from_win32(kErrorRegistryCorrupt):
      return "The configuration registry database is corrupt.";
    case hresult_from_win32(kErrorKeyDeleted):
      return "Illegal operation attempted on a registry key that has been marked for deletion.";
    case hresult_from_win32(kErrorNotFound): return "Element not found.";
    case hresult_from_win32(kErrorNoSuchLogonSession):
      return "A specified logon session does not exist. It may already have been terminated.";
    case hresult_from_win32(kErrorResourceNameNotFound):
      return "The specified resource name cannot be found in the image file.";
    case hresult_from_win32(kErrorClipboardNotOpen): return "Thread does not have a clipboard open.";
    // These two are HRESULTs of their own rather than Win32 codes, so they need no conversion, and
    // their texts carry no final period, as listed here.
    case kEFail: return "Unspecified error";
    case kClassNotRegistered: return "Class not registered";
    default: return std::nullopt;
  }
}

}  // namespace platform

// The Credential Manager of the current user through CredReadW, CredWriteW and CredDeleteW.
#include <windows.h>

#include <wincred.h>

#include "platform/credentials.h"
#include "platform/windows/text_windows.h"

namespace platform {
namespace {

std::string text_of(const wchar_t* text) { return text ? win::narrow(text) : std::string(); }

class CredentialManager final : public CredentialStore {
 public:
  base::Result<Credential, Win32Error> read(std::string_view target_name, uint32_t type) override {
    PCREDENTIALW found = nullptr;
    if (!CredReadW(win::wide(target_name).c_str(), type, 0, &found))
      return base::unexpected(Win32Error(GetLastError()));
    Credential c;
    c.type = found->Type;
    c.target_name = text_of(found->TargetName);
    c.user_name = text_of(found->UserName);
    c.target_alias = text_of(found->TargetAlias);
    c.comment = text_of(found->Comment);
    c.flags = found->Flags;
    c.persist = found->Persist;
    if (found->CredentialBlob && found->CredentialBlobSize > 0)
      c.blob.assign(found->CredentialBlob, found->CredentialBlob + found->CredentialBlobSize);
    CredFree(found);
    return c;
  }

  base::Result<void, Win32Error> write(const Credential& c) override {
    // Windows makes the same checks; they are made here first so that every system refuses the
    // same credentials (Wine, for one, stores blobs of any size).
    if (auto checked = check_credential(c); !checked) return checked;
    std::wstring target = win::wide(c.target_name), user = win::wide(c.user_name),
                 alias = win::wide(c.target_alias), comment = win::wide(c.comment);
    std::vector<uint8_t> blob = c.blob;
    CREDENTIALW cred{};
    cred.Flags = c.flags;
    cred.Type = c.type;
    cred.TargetName = target.data();
    cred.Comment = comment.data();
    cred.CredentialBlobSize = DWORD(blob.size());
    cred.CredentialBlob = blob.empty() ? nullptr : blob.data();
    cred.Persist = c.persist;
    cred.AttributeCount = 0;
    cred.Attributes = nullptr;
    cred.TargetAlias = alias.data();
    cred.UserName = user.data();
    // CredWriteW replaces a credential of the same target and type whole.
    BOOL written = CredWriteW(&cred, 0);
    const Win32Error error = written ? 0 : Win32Error(GetLastError());
    SecureZeroMemory(blob.data(), blob.size());
    if (!written) return base::unexpected(error);
    return {};
  }

  base::Result<void, Win32Error> remove(std::string_view target_name, uint32_t type) override {
    if (!CredDeleteW(win::wide(target_name).c_str(), type, 0))
      return base::unexpected(Win32Error(GetLastError()));
    return {};
  }
};

}  // namespace

std::unique_ptr<CredentialStore> make_credential_store() {
  return std::make_unique<CredentialManager>();
}

}  // namespace platform

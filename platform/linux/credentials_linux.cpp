// Credentials in the Secret Service. Each credential is one item of the login (default)
// collection, or of the session collection for CRED_PERSIST_SESSION: its fields are the item's
// attributes and its blob the secret. The target name and type find the item.
#include <libsecret/secret.h>

#include <cstdlib>
#include <map>
#include <string>

#include "platform/credentials.h"

namespace platform {
namespace {

// Items are stored and searched under this schema. With flags SECRET_SCHEMA_NONE, libsecret
// records and matches the schema name as an xdg:schema attribute, which item_attributes strips
// again. type, flags and persist are integers and the others strings; the entry with a null name
// ends the attribute list.
const SecretSchema kSchema = {
    "win32.GenericCredential",
    SECRET_SCHEMA_NONE,
    {
        {"type", SECRET_SCHEMA_ATTRIBUTE_INTEGER},
        {"target", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"alias", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"comment", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"flags", SECRET_SCHEMA_ATTRIBUTE_INTEGER},
        {"persist", SECRET_SCHEMA_ATTRIBUTE_INTEGER},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

// A Secret Service that cannot be reached or refuses is what Windows reports for a logon session
// without a credential set.
constexpr Win32Error kServiceError = kErrorNoSuchLogonSession;

using Attributes = std::map<std::string, std::string>;

// Owns a GHashTable holding copies of the attributes for the libsecret calls. Keys and values are
// g_strdup copies that the table's destroy functions free. It is not copyable because two copies
// would unref the same table twice.
struct HashTable {
  GHashTable* table = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  explicit HashTable(const Attributes& attributes) {
    for (const auto& [k, v] : attributes)
      g_hash_table_insert(table, g_strdup(k.c_str()), g_strdup(v.c_str()));
  }
  ~HashTable() { g_hash_table_unref(table); }
  HashTable(const HashTable&) = delete;
  HashTable& operator=(const HashTable&) = delete;
};

// Owns the list from a search, releasing the list and one reference per SecretItem on scope exit,
// so every early return in read, write and remove frees it.
struct ItemList {
  GList* items = nullptr;
  ~ItemList() { g_list_free_full(items, g_object_unref); }
};

// The key of a credential is its target and type only, so a search with these finds every item for
// the target, whatever its user, alias, comment, flags or persist.
Attributes key_attributes(std::string_view target, uint32_t type) {
  return {{"target", std::string(target)}, {"type", std::to_string(type)}};
}

// Every field but the blob, with the integers written as decimal text; for example, type 1 becomes
// "1".
Attributes all_attributes(const Credential& c) {
  return {{"type", std::to_string(c.type)},       {"target", c.target_name},
          {"user", c.user_name},                  {"alias", c.target_alias},
          {"comment", c.comment},                 {"flags", std::to_string(c.flags)},
          {"persist", std::to_string(c.persist)}};
}

// Copies the item's attributes and releases the table libsecret returned. Dropping xdg:schema lets
// write compare the map directly against all_attributes.
Attributes item_attributes(SecretItem* item) {
  Attributes out;
  GHashTable* table = secret_item_get_attributes(item);
  GHashTableIter it;
  gpointer k, v;
  g_hash_table_iter_init(&it, table);
  while (g_hash_table_iter_next(&it, &k, &v))
    out.emplace(static_cast<const char*>(k), static_cast<const char*>(v));
  g_hash_table_unref(table);
  out.erase("xdg:schema");
  return out;
}

// Returns 0 when the key is absent, and also, through strtoul, when its text is not a number.
uint32_t number(const Attributes& a, const char* key) {
  auto it = a.find(key);
  return it == a.end() ? 0 : static_cast<uint32_t>(std::strtoul(it->second.c_str(), nullptr, 10));
}

std::string text(const Attributes& a, const char* key) {
  auto it = a.find(key);
  return it == a.end() ? std::string() : it->second;
}

class SecretServiceStore final : public CredentialStore {
 public:
  // The search unlocks and loads secrets as it goes. When several items match, the first in the
  // returned list is used. An unreachable service gives kServiceError, and no match gives
  // kErrorNotFound.
  base::Result<Credential, Win32Error> read(std::string_view target, uint32_t type) override {
    ItemList found;
    if (!search(key_attributes(target, type),
                SecretSearchFlags(SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS), found))
      return base::unexpected(kServiceError);
    if (!found.items) return base::unexpected(kErrorNotFound);
    auto* item = static_cast<SecretItem*>(found.items->data);
    SecretValue* secret = secret_item_get_secret(item);
    if (!secret) return base::unexpected(kErrorAccessDenied);  // still locked
    gsize length = 0;
    const gchar* bytes = secret_value_get(secret, &length);
    Credential c;
    // The bytes are copied before the secret's reference is dropped, since secret_value_get points
    // into the SecretValue.
    c.blob.assign(reinterpret_cast<const uint8_t*>(bytes),
                  reinterpret_cast<const uint8_t*>(bytes) + length);
    secret_value_unref(secret);
    Attributes a = item_attributes(item);
    c.type = number(a, "type");
    c.target_name = text(a, "target");
    c.user_name = text(a, "user");
    c.target_alias = text(a, "alias");
    c.comment = text(a, "comment");
    c.flags = number(a, "flags");
    c.persist = number(a, "persist");
    return c;
  }

  // An error from check_credential is returned unchanged. The item is labelled with the target
  // name and goes to the session collection for kCredPersistSession, otherwise to the default
  // collection.
  base::Result<void, Win32Error> write(const Credential& c) override {
    if (auto checked = check_credential(c); !checked) return checked;
    SecretService* service = get_service();
    if (!service) return base::unexpected(kServiceError);
    const Attributes attributes = all_attributes(c);
    HashTable table(attributes);
    // An empty blob still hands secret_value_new a valid pointer, with length 0.
    static const char kEmpty[] = "";
    SecretValue* value = secret_value_new(
        c.blob.empty() ? kEmpty : reinterpret_cast<const gchar*>(c.blob.data()),
        static_cast<gssize>(c.blob.size()), "application/octet-stream");
    GError* error = nullptr;
    // An item with the very same attributes is replaced in place.
    gboolean stored = secret_service_store_sync(
        service, &kSchema, table.table,
        c.persist == kCredPersistSession ? SECRET_COLLECTION_SESSION : SECRET_COLLECTION_DEFAULT,
        c.target_name.c_str(), value, nullptr, &error);
    secret_value_unref(value);
    g_object_unref(service);
    if (!stored) {
      g_clear_error(&error);
      return base::unexpected(kServiceError);
    }
    // Only now drop what the target held before under other field values, so that a failed
    // write never loses the old credential.
    ItemList found;
    // A failing clean-up search still reports success, because the new item is already stored.
    if (!search(key_attributes(c.target_name, c.type), SECRET_SEARCH_ALL, found)) return {};
    for (GList* l = found.items; l; l = l->next) {
      auto* item = static_cast<SecretItem*>(l->data);
      // An item whose other fields differ is stale, for example the same target stored earlier
      // under another user name. Failures of these deletes are ignored.
      if (item_attributes(item) != attributes) secret_item_delete_sync(item, nullptr, nullptr);
    }
    return {};
  }

  // Deletes every item for the target and type, stopping at the first failing delete; items
  // deleted before it stay gone.
  base::Result<void, Win32Error> remove(std::string_view target, uint32_t type) override {
    ItemList found;
    if (!search(key_attributes(target, type), SECRET_SEARCH_ALL, found))
      return base::unexpected(kServiceError);
    if (!found.items) return base::unexpected(kErrorNotFound);
    for (GList* l = found.items; l; l = l->next) {
      GError* error = nullptr;
      if (!secret_item_delete_sync(static_cast<SecretItem*>(l->data), nullptr, &error)) {
        g_clear_error(&error);
        return base::unexpected(kServiceError);
      }
    }
    return {};
  }

 private:
  // Returns a new reference with a session open for moving secrets, or null on failure, with the
  // error detail dropped. Every caller unrefs it.
  static SecretService* get_service() {
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    g_clear_error(&error);
    return service;
  }

  // Returns false only when the service cannot be reached or the search sets an error. When
  // nothing matches, out.items stays null and the result is true.
  static bool search(const Attributes& attributes, SecretSearchFlags flags, ItemList& out) {
    SecretService* service = get_service();
    if (!service) return false;
    HashTable table(attributes);
    GError* error = nullptr;
    out.items = secret_service_search_sync(service, &kSchema, table.table, flags, nullptr, &error);
    g_object_unref(service);
    if (error) {
      g_clear_error(&error);
      return false;
    }
    return true;
  }
};

}  // namespace

// The store has no fields, so each call reaches the Secret Service anew.
std::unique_ptr<CredentialStore> make_credential_store() {
  return std::make_unique<SecretServiceStore>();
}

}  // namespace platform

// The Secret Service behind NativeStore. This is the only file that sees
// libsecret or GLib.
#include <libsecret/secret.h>

#include "desktop_secrets/native_store.h"

namespace vendelorbix::desktop_secrets {

namespace {

// Items are keyed by service and account alone, the way a keychain's generic
// password is; the schema name is not matched.
const SecretSchema* schema() {
  static const SecretSchema instance = [] {
    SecretSchema s{};
    s.name = "com.vendelorbix.desktop.GenericPassword";
    s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    s.attributes[0] = SecretSchemaAttribute{"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = SecretSchemaAttribute{"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &instance;
}

// Owners for the GLib objects of one call.
struct GErrorBox {
  GError* error = nullptr;
  ~GErrorBox() {
    if (error)
      g_error_free(error);
  }
};

template <class T>
struct GObjectBox {
  T* ptr = nullptr;
  ~GObjectBox() {
    if (ptr)
      g_object_unref(ptr);
  }
};

struct HashTableBox {
  GHashTable* table = nullptr;
  ~HashTableBox() {
    if (table)
      g_hash_table_unref(table);
  }
};

struct ValueBox {
  SecretValue* value = nullptr;
  ~ValueBox() {
    if (value)
      secret_value_unref(value);
  }
};

struct ItemList {
  GList* items = nullptr;
  ~ItemList() { g_list_free_full(items, g_object_unref); }
  std::size_t size() const { return g_list_length(items); }
  SecretItem* item(const GList* node) const { return static_cast<SecretItem*>(node->data); }
  bool any_locked() const {
    for (const GList* n = items; n != nullptr; n = n->next) {
      if (secret_item_get_locked(item(n)))
        return true;
    }
    return false;
  }
};

// One connection to the service per operation, as the keychain is opened
// anew for each; libsecret shares the underlying bus connection.
bool connect(GObjectBox<SecretService>& service) {
  GErrorBox error;
  service.ptr = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error.error);
  return service.ptr != nullptr && error.error == nullptr;
}

HashTableBox attributes_for(const std::string& service, const std::string& account) {
  HashTableBox out;
  out.table = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  g_hash_table_insert(out.table, g_strdup("service"), g_strdup(service.c_str()));
  g_hash_table_insert(out.table, g_strdup("account"), g_strdup(account.c_str()));
  return out;
}

// Every item with this service and account, locked ones included; nothing
// is unlocked and no prompt is shown. False when the search failed.
bool search(SecretService* service, GHashTable* attributes, SecretSearchFlags flags,
            ItemList& found) {
  GErrorBox error;
  found.items = secret_service_search_sync(
      service, schema(), attributes, static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | flags),
      nullptr, &error.error);
  return error.error == nullptr;
}

enum class DefaultCollection { kUnlocked, kLocked, kAbsent, kFailed };

// The collection new items go to. Looked up without the "create" flag: a
// missing default collection is reported, never made (that would prompt).
DefaultCollection default_collection(SecretService* service, GObjectBox<SecretCollection>& out) {
  GErrorBox error;
  out.ptr = secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                             SECRET_COLLECTION_NONE, nullptr, &error.error);
  if (error.error)
    return DefaultCollection::kFailed;
  if (out.ptr == nullptr)
    return DefaultCollection::kAbsent;
  return secret_collection_get_locked(out.ptr) ? DefaultCollection::kLocked
                                               : DefaultCollection::kUnlocked;
}

// An empty search only proves the item absent when the collection it would
// live in is open: some services hide the items of a locked collection.
bool absence_is_certain(SecretService* service) {
  GObjectBox<SecretCollection> collection;
  const DefaultCollection state = default_collection(service, collection);
  return state == DefaultCollection::kUnlocked || state == DefaultCollection::kAbsent;
}

}  // namespace

StoredItem NativeStore::get(const std::string& account) {
  GObjectBox<SecretService> service;
  if (!connect(service))
    return StoredItem::failed();
  HashTableBox attributes = attributes_for(service_, account);
  ItemList found;
  // The secrets of unlocked matches come with the search, in one call.
  if (!search(service.ptr, attributes.table, SECRET_SEARCH_LOAD_SECRETS, found))
    return StoredItem::failed();
  if (found.size() == 0)
    return absence_is_certain(service.ptr) ? StoredItem::missing() : StoredItem::failed();
  // A locked item cannot be read, and two items leave no single answer.
  if (found.size() > 1 || found.any_locked())
    return StoredItem::failed();

  ValueBox value;
  value.value = secret_item_get_secret(found.item(found.items));
  if (value.value == nullptr)
    return StoredItem::failed();
  gsize length = 0;
  const gchar* data = secret_value_get(value.value, &length);
  if (data == nullptr && length != 0)
    return StoredItem::failed();
  return StoredItem::found(std::string(data == nullptr ? "" : data, length));
}

bool NativeStore::set(const std::string& account, std::string_view bytes) {
  GObjectBox<SecretService> service;
  if (!connect(service))
    return false;
  HashTableBox attributes = attributes_for(service_, account);
  ItemList found;
  if (!search(service.ptr, attributes.table, SECRET_SEARCH_NONE, found))
    return false;
  // Two items leave no single one to replace, and a locked one cannot be
  // written without a prompt.
  if (found.size() > 1 || found.any_locked())
    return false;

  ValueBox value;
  value.value = secret_value_new(bytes.empty() ? "" : bytes.data(),
                                 static_cast<gssize>(bytes.size()), "application/octet-stream");
  GErrorBox error;
  if (found.size() == 1) {
    // The item this account reads from, whoever made it and in whichever
    // collection: its data is replaced in place, its attributes (schema name
    // included) and label stay.
    return secret_item_set_secret_sync(found.item(found.items), value.value, nullptr,
                                       &error.error) &&
           error.error == nullptr;
  }

  GObjectBox<SecretCollection> collection;
  if (default_collection(service.ptr, collection) != DefaultCollection::kUnlocked)
    return false;
  const std::string label = service_ + " " + account;
  GObjectBox<SecretItem> item;
  item.ptr = secret_item_create_sync(collection.ptr, schema(), attributes.table, label.c_str(),
                                     value.value, SECRET_ITEM_CREATE_NONE, nullptr, &error.error);
  return item.ptr != nullptr && error.error == nullptr;
}

bool NativeStore::remove(const std::string& account) {
  GObjectBox<SecretService> service;
  if (!connect(service))
    return false;
  HashTableBox attributes = attributes_for(service_, account);
  ItemList found;
  if (!search(service.ptr, attributes.table, SECRET_SEARCH_NONE, found))
    return false;
  if (found.any_locked())
    return false;
  if (found.size() == 0)
    return absence_is_certain(service.ptr);
  for (const GList* n = found.items; n != nullptr; n = n->next) {
    GErrorBox error;
    if (!secret_item_delete_sync(found.item(n), nullptr, &error.error) || error.error)
      return false;
  }
  return true;
}

}  // namespace vendelorbix::desktop_secrets

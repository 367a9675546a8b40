// The local store: the signed-in session and the installation identifier, kept in the
// per-user application data directory; the session's token lives in the credential store.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "platform/credential_store.h"

namespace quorvane {

// The path of `name` in the application data directory ($XDG_DATA_HOME when it is an
// absolute path, else $HOME/.local/share, joined with the application identifier). The directory is created,
// with its parents, on every call. Fails with "unknown path" when there is no home.
Result<std::filesystem::path> data_file(std::string_view name);

// The saved session with its token from the credential store, or null. Never fails: a
// missing or unreadable file, or text that is not one JSON value, reads as null.
Json load_session(CredentialStore& credentials);

// Saves the page's session record: a string `token` goes to the credential store, the rest
// to session.json. Null signs out: the token entry and session.json are deleted.
Status save_session(CredentialStore& credentials, const Json& session);

// The installation identifier: made once (32 lowercase hex digits of a random UUID) and
// afterwards read back exactly as stored.
Result<std::string> device_id();

}  // namespace quorvane

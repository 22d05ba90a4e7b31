/*
 * Parses URLs into Url parts and writes them back as text. parse trims and cleans the input and
 * hands the code points to Parser. Parser's run loop calls step once per code point, and once more
 * at the end with kEof. Each state may add to buffer_, fill fields of the Url being built, switch
 * state, or move pointer_ back or forward so the next state sees a different code point.
 * Authority, host, port, file host and path have their own methods, and hosts go through
 * parse_host. The Url members then rebuild the text, path, host, query, fragment and origin from
 * the stored parts.
 */
#include "support/url/url.h"

#include <cstddef>
#include <utility>

#include "support/url/host.h"

namespace vendelorbix::support::url {
namespace {

// Marks the end of input; no decoded code point has this value.
constexpr char32_t kEof = 0xFFFFFFFF;

enum class State {
  kSchemeStart,
  kScheme,
  kNoScheme,
  kSpecialRelativeOrAuthority,
  kPathOrAuthority,
  kRelative,
  kRelativeSlash,
  kSpecialAuthoritySlashes,
  kSpecialAuthorityIgnoreSlashes,
  kAuthority,
  kHost,
  kPort,
  kFile,
  kFileSlash,
  kFileHost,
  kPathStart,
  kPath,
  kOpaquePath,
  kQuery,
  kFragment,
};

enum class Step { kContinue, kFailure };

bool is_ascii_alpha(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ascii_digit(char32_t c) {
  return c >= '0' && c <= '9';
}
char ascii_lower(char32_t c) {
  return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
}

// Special schemes get authority handling, backslash read as a slash, and the special query set
// throughout Parser.
bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

// A port equal to the scheme's default is dropped in port(); file and non-special schemes have no
// default.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") {
    return 80;
  }
  if (scheme == "https" || scheme == "wss") {
    return 443;
  }
  if (scheme == "ftp") {
    return 21;
  }
  return std::nullopt;
}

bool is_windows_drive_letter(std::string_view s) {
  // A letter followed by ':' or '|', as in "C:" or "c|".
  return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) &&
         (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) {
  return is_windows_drive_letter(s) && s[1] == ':';
}

bool equals_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Only a is folded, so b must already be lower case; "%2E" then matches "%2e".
    if (ascii_lower(static_cast<unsigned char>(a[i])) != b[i]) {
      return false;
    }
  }
  return true;
}

// "." and ".." with the dots possibly written as %2e, which browsers treat the same.
bool is_single_dot(std::string_view s) {
  return s == "." || equals_ignore_case(s, "%2e");
}
bool is_double_dot(std::string_view s) {
  return s == ".." || equals_ignore_case(s, ".%2e") || equals_ignore_case(s, "%2e.") ||
         equals_ignore_case(s, "%2e%2e");
}

std::size_t count_code_points(std::string_view utf8) {
  std::size_t n = 0;
  for (char c : utf8) {
    // Counts lead bytes and skips 10xxxxxx continuation bytes, so "é" (C3 A9) counts once. buffer_
    // holds append_utf8 output, so its sequences are whole.
    n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  }
  return n;
}

}  // namespace

// The basic URL parser: one pass over the code points, one state at a time. The pointer may step
// back so that the next state sees the current code point again.
class Parser {
 public:
  Parser(std::u32string input, const Url* base) : input_(std::move(input)), base_(base) {}

  std::optional<Url> run() {
    State state = State::kSchemeStart;
    const auto size = static_cast<std::ptrdiff_t>(input_.size());
    // After the last code point, one more step runs with pointer_ equal to size, so every state
    // sees kEof. A state that steps back at kEof makes the next pass see kEof again.
    for (pointer_ = 0;; ++pointer_) {
      const char32_t c = pointer_ < size ? input_[static_cast<std::size_t>(pointer_)] : kEof;
      if (step(state, c) == Step::kFailure) {
        return std::nullopt;
      }
      if (pointer_ >= size) {
        break;
      }
    }
    return std::move(url_);
  }

 private:
  char32_t at(std::ptrdiff_t i) const {
    // Out-of-range indices, including negative ones after a step back, read as kEof.
    return i >= 0 && i < static_cast<std::ptrdiff_t>(input_.size())
               ? input_[static_cast<std::size_t>(i)]
               : kEof;
  }
  // Whether the code points after the current one begin with c.
  bool remaining_starts_with(char32_t c) const { return at(pointer_ + 1) == c; }

  bool starts_with_windows_drive_letter(std::ptrdiff_t from) const {
    // Needs a letter, then ':' or '|', then the end or a delimiter. "C:/x" qualifies, but "C:x"
    // does not.
    if (!is_ascii_alpha(at(from)) || (at(from + 1) != ':' && at(from + 1) != '|')) {
      return false;
    }
    const char32_t third = at(from + 2);
    return third == kEof || third == '/' || third == '\\' || third == '?' || third == '#';
  }

  bool special() const { return special_; }

  // Every scheme change goes through here so that special() stays a cheap flag.
  void set_scheme(std::string scheme) {
    url_.scheme_ = std::move(scheme);
    special_ = is_special_scheme(url_.scheme_);
  }

  void shorten_path() {
    if (url_.scheme_ == "file" && url_.segments_.size() == 1 &&
        is_normalized_windows_drive_letter(url_.segments_[0])) {
      return;
    }
    if (!url_.segments_.empty()) {
      url_.segments_.pop_back();
    }
  }

  void copy_authority_from_base() {
    // base_ is non-null here, since the callers' states are reached only when a base exists.
    url_.username_ = base_->username_;
    url_.password_ = base_->password_;
    url_.host_ = base_->host_;
    url_.port_ = base_->port_;
  }

  Step step(State& state, char32_t c) {
    switch (state) {
      case State::kSchemeStart:
        // A first code point that is not a letter means there is no scheme, and the same position
        // is read again in kNoScheme.
        if (is_ascii_alpha(c)) {
          buffer_.push_back(ascii_lower(c));
          state = State::kScheme;
        } else {
          state = State::kNoScheme;
          --pointer_;
        }
        return Step::kContinue;

      case State::kScheme:
        if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer_.push_back(ascii_lower(c));
        } else if (c == ':') {
          // buffer_ is cleared after the move because a moved-from string has unspecified
          // contents.
          set_scheme(std::move(buffer_));
          buffer_.clear();
          if (url_.scheme_ == "file") {
            state = State::kFile;
          } else if (special() && base_ != nullptr && base_->scheme_ == url_.scheme_) {
            state = State::kSpecialRelativeOrAuthority;
          } else if (special()) {
            state = State::kSpecialAuthoritySlashes;
          } else if (remaining_starts_with('/')) {
            state = State::kPathOrAuthority;
            ++pointer_;
          } else {
            url_.opaque_path_.emplace();
            state = State::kOpaquePath;
          }
        } else {
          // Not a scheme after all: read the whole input again as relative.
          buffer_.clear();
          state = State::kNoScheme;
          // Set to -1 so that the loop's increment restarts at index 0. "foo/bar" stops at '/' and
          // is read again this way.
          pointer_ = -1;
        }
        return Step::kContinue;

      case State::kNoScheme:
        // Without a base there is nothing to resolve against. A base with an opaque path, such as
        // "mailto:x", accepts only a fragment-only input like "#a".
        if (base_ == nullptr || (base_->has_opaque_path() && c != '#')) {
          return Step::kFailure;
        }
        if (base_->has_opaque_path()) {
          set_scheme(base_->scheme_);
          url_.opaque_path_ = base_->opaque_path_;
          url_.query_ = base_->query_;
          // The '#' is consumed here, so the fragment starts empty and the following code points
          // are appended to it.
          url_.fragment_.emplace();
          state = State::kFragment;
        } else {
          state = base_->scheme_ == "file" ? State::kFile : State::kRelative;
          --pointer_;
        }
        return Step::kContinue;

      case State::kSpecialRelativeOrAuthority:
        // Only "//" starts an authority; otherwise the same code point is read in kRelative.
        if (c == '/' && remaining_starts_with('/')) {
          state = State::kSpecialAuthorityIgnoreSlashes;
          ++pointer_;
        } else {
          state = State::kRelative;
          --pointer_;
        }
        return Step::kContinue;

      case State::kPathOrAuthority:
        if (c == '/') {
          state = State::kAuthority;
        } else {
          state = State::kPath;
          --pointer_;
        }
        return Step::kContinue;

      case State::kRelative:
        set_scheme(base_->scheme_);
        // A leading slash, or a backslash for special schemes, keeps only the scheme from the
        // base. Anything else starts from the base's authority, path and query.
        if (c == '/' || (special() && c == '\\')) {
          state = State::kRelativeSlash;
          return Step::kContinue;
        }
        copy_authority_from_base();
        url_.segments_ = base_->segments_;
        url_.query_ = base_->query_;
        if (c == '?') {
          url_.query_.emplace();
          state = State::kQuery;
        } else if (c == '#') {
          url_.fragment_.emplace();
          state = State::kFragment;
        } else if (c != kEof) {
          url_.query_.reset();
          shorten_path();
          state = State::kPath;
          --pointer_;
        }
        return Step::kContinue;

      case State::kRelativeSlash:
        // "//host" reads a new authority, while "/path" keeps the base's host and user info and
        // reads only a path.
        if (special() && (c == '/' || c == '\\')) {
          state = State::kSpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::kAuthority;
        } else {
          copy_authority_from_base();
          state = State::kPath;
          --pointer_;
        }
        return Step::kContinue;

      case State::kSpecialAuthoritySlashes:
        state = State::kSpecialAuthorityIgnoreSlashes;
        // Both slashes are skipped when present. Otherwise the pointer steps back, and the next
        // state copes with missing or extra slashes, so "http:example.com" still gets a host.
        if (c == '/' && remaining_starts_with('/')) {
          ++pointer_;
        } else {
          --pointer_;
        }
        return Step::kContinue;

      case State::kSpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::kAuthority;
          --pointer_;
        }
        return Step::kContinue;

      case State::kAuthority:
        return authority(state, c);

      case State::kHost:
        return host(state, c);

      case State::kPort:
        return port(state, c);

      case State::kFile:
        set_scheme("file");
        // File URLs always have a host, which is empty unless one is read.
        url_.host_.emplace();
        if (c == '/' || c == '\\') {
          state = State::kFileSlash;
        } else if (base_ != nullptr && base_->scheme_ == "file") {
          url_.host_ = base_->host_;
          url_.segments_ = base_->segments_;
          url_.query_ = base_->query_;
          if (c == '?') {
            url_.query_.emplace();
            state = State::kQuery;
          } else if (c == '#') {
            url_.fragment_.emplace();
            state = State::kFragment;
          } else if (c != kEof) {
            url_.query_.reset();
            // A path starting with a drive letter replaces the base path entirely; any other
            // relative path drops the base's last segment.
            if (!starts_with_windows_drive_letter(pointer_)) {
              shorten_path();
            } else {
              url_.segments_.clear();
            }
            state = State::kPath;
            --pointer_;
          }
        } else {
          state = State::kPath;
          --pointer_;
        }
        return Step::kContinue;

      case State::kFileSlash:
        if (c == '/' || c == '\\') {
          state = State::kFileHost;
        } else {
          if (base_ != nullptr && base_->scheme_ == "file") {
            url_.host_ = base_->host_;
            if (!starts_with_windows_drive_letter(pointer_) && !base_->segments_.empty() &&
                is_normalized_windows_drive_letter(base_->segments_[0])) {
              url_.segments_.push_back(base_->segments_[0]);
            }
          }
          state = State::kPath;
          --pointer_;
        }
        return Step::kContinue;

      case State::kFileHost:
        return file_host(state, c);

      case State::kPathStart:
        if (special()) {
          state = State::kPath;
          if (c != '/' && c != '\\') {
            --pointer_;
          }
        } else if (c == '?') {
          url_.query_.emplace();
          state = State::kQuery;
        } else if (c == '#') {
          url_.fragment_.emplace();
          state = State::kFragment;
        } else if (c != kEof) {
          state = State::kPath;
          if (c != '/') {
            --pointer_;
          }
        }
        return Step::kContinue;

      case State::kPath:
        return path(state, c);

      case State::kOpaquePath:
        if (c == '?') {
          url_.query_.emplace();
          state = State::kQuery;
        } else if (c == '#') {
          url_.fragment_.emplace();
          state = State::kFragment;
        } else if (c == ' ') {
          // A space right before the query or fragment is escaped so that it survives a
          // round trip, where trailing spaces would otherwise be stripped from the input.
          const char32_t next = at(pointer_ + 1);
          *url_.opaque_path_ += next == '?' || next == '#' ? "%20" : " ";
        } else if (c != kEof) {
          append_percent_encoded(*url_.opaque_path_, c, EncodeSet::kC0Control);
        }
        return Step::kContinue;

      case State::kQuery:
        if (c == '#') {
          url_.fragment_.emplace();
          state = State::kFragment;
        } else if (c != kEof) {
          // Special schemes also escape the apostrophe in queries.
          append_percent_encoded(*url_.query_, c,
                                 special() ? EncodeSet::kSpecialQuery : EncodeSet::kQuery);
        }
        return Step::kContinue;

      case State::kFragment:
        if (c != kEof) {
          append_percent_encoded(*url_.fragment_, c, EncodeSet::kFragment);
        }
        return Step::kContinue;
    }
    return Step::kFailure;
  }

  Step authority(State& state, char32_t c) {
    if (c == '@') {
      if (at_sign_seen_) {
        buffer_.insert(0, "%40");
      }
      at_sign_seen_ = true;
      for (char32_t cp : decode_utf8(buffer_)) {
        // Only the first ':' separates username from password; later ones are escaped into the
        // password.
        if (cp == ':' && !password_token_seen_) {
          password_token_seen_ = true;
          continue;
        }
        append_percent_encoded(password_token_seen_ ? url_.password_ : url_.username_, cp,
                               EncodeSet::kUserinfo);
      }
      buffer_.clear();
    } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
      if (at_sign_seen_ && buffer_.empty()) {
        return Step::kFailure;
      }
      // Go back to the start of the host and parse it in the host state.
      pointer_ -= static_cast<std::ptrdiff_t>(count_code_points(buffer_) + 1);
      buffer_.clear();
      state = State::kHost;
    } else {
      append_utf8(buffer_, c);
    }
    return Step::kContinue;
  }

  Step host(State& state, char32_t c) {
    // A ':' inside brackets belongs to an IPv6 address, not to a port.
    if (c == ':' && !inside_brackets_) {
      if (buffer_.empty()) {
        return Step::kFailure;
      }
      url_.host_ = parse_host(buffer_, !special());
      if (!url_.host_) {
        return Step::kFailure;
      }
      buffer_.clear();
      state = State::kPort;
    } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
      --pointer_;
      if (special() && buffer_.empty()) {
        return Step::kFailure;
      }
      url_.host_ = parse_host(buffer_, !special());
      if (!url_.host_) {
        return Step::kFailure;
      }
      buffer_.clear();
      state = State::kPathStart;
    } else {
      if (c == '[') {
        inside_brackets_ = true;
      } else if (c == ']') {
        inside_brackets_ = false;
      }
      append_utf8(buffer_, c);
    }
    return Step::kContinue;
  }

  Step port(State& state, char32_t c) {
    if (is_ascii_digit(c)) {
      buffer_.push_back(static_cast<char>(c));
      return Step::kContinue;
    }
    if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
      if (!buffer_.empty()) {
        std::uint32_t value = 0;
        for (char d : buffer_) {
          value = value * 10 + static_cast<std::uint32_t>(d - '0');
          // Checked digit by digit so long inputs cannot overflow. Leading zeros are accepted, so
          // "0080" is 80.
          if (value > 65535) {
            return Step::kFailure;
          }
        }
        const auto port = static_cast<std::uint16_t>(value);
        if (default_port(url_.scheme_) == port) {
          url_.port_.reset();
        } else {
          url_.port_ = port;
        }
        buffer_.clear();
      }
      state = State::kPathStart;
      --pointer_;
      return Step::kContinue;
    }
    return Step::kFailure;
  }

  Step file_host(State& state, char32_t c) {
    if (!(c == kEof || c == '/' || c == '\\' || c == '?' || c == '#')) {
      append_utf8(buffer_, c);
      return Step::kContinue;
    }
    --pointer_;
    if (is_windows_drive_letter(buffer_)) {
      // "file://C:/" names a drive, not a host; the buffer becomes the first segment.
      state = State::kPath;
    } else if (buffer_.empty()) {
      url_.host_.emplace();
      state = State::kPathStart;
    } else {
      url_.host_ = parse_host(buffer_, false);
      if (!url_.host_) {
        return Step::kFailure;
      }
      if (*url_.host_ == "localhost") {
        url_.host_->clear();
      }
      buffer_.clear();
      state = State::kPathStart;
    }
    return Step::kContinue;
  }

  Step path(State& state, char32_t c) {
    const bool slash = c == '/' || (special() && c == '\\');
    if (!(c == kEof || slash || c == '?' || c == '#')) {
      append_percent_encoded(buffer_, c, EncodeSet::kPath);
      return Step::kContinue;
    }
    // ".." removes the last segment and "." adds none. At the end of the path, each leaves an
    // empty last segment, so "/a/b/.." becomes "/a/".
    if (is_double_dot(buffer_)) {
      shorten_path();
      if (!slash) {
        url_.segments_.emplace_back();
      }
    } else if (is_single_dot(buffer_)) {
      if (!slash) {
        url_.segments_.emplace_back();
      }
    } else {
      // A leading drive letter in a file path is normalized, so "C|" is stored as "C:".
      if (url_.scheme_ == "file" && url_.segments_.empty() && is_windows_drive_letter(buffer_)) {
        buffer_[1] = ':';
      }
      url_.segments_.push_back(std::move(buffer_));
    }
    buffer_.clear();
    if (c == '?') {
      url_.query_.emplace();
      state = State::kQuery;
    } else if (c == '#') {
      url_.fragment_.emplace();
      state = State::kFragment;
    }
    return Step::kContinue;
  }

  std::u32string input_;
  const Url* base_;
  Url url_;
  std::string buffer_;
  // Signed, so that stepping back before index 0 can be represented.
  std::ptrdiff_t pointer_ = 0;
  bool special_ = false;
  // Set at the first '@' in the authority; each later '@' prefixes the buffer with "%40".
  bool at_sign_seen_ = false;
  bool inside_brackets_ = false;
  // Set by the first ':' of the user info and kept for every later '@'.
  bool password_token_seen_ = false;
};

std::optional<Url> parse(std::string_view input, const Url* base) {
  std::u32string points = decode_utf8(input);
  // Leading and trailing C0 controls and spaces are dropped; tabs and newlines anywhere.
  std::size_t end = points.size();
  while (end > 0 && points[end - 1] <= 0x20) {
    --end;
  }
  std::size_t begin = 0;
  while (begin < end && points[begin] <= 0x20) {
    ++begin;
  }
  std::size_t out = 0;
  // Tab, LF and CR are removed in place, so a newline inside "http" is ignored.
  for (std::size_t i = begin; i < end; ++i) {
    const char32_t c = points[i];
    if (c != '\t' && c != '\n' && c != '\r') {
      points[out++] = c;
    }
  }
  points.resize(out);
  return Parser(std::move(points), base).run();
}

bool Url::is_special() const {
  return is_special_scheme(scheme_);
}

std::string Url::path() const {
  // An opaque path is returned as written. Segments each print after a '/', and an empty list
  // prints nothing.
  if (opaque_path_) {
    return *opaque_path_;
  }
  std::string out;
  for (const std::string& segment : segments_) {
    out.push_back('/');
    out += segment;
  }
  return out;
}

std::string Url::serialize(bool exclude_fragment) const {
  std::string out = scheme_;
  out.push_back(':');
  if (host_) {
    out += "//";
    // Credentials appear only when one of them is non-empty; a password without a username prints
    // as ":pass@".
    if (!username_.empty() || !password_.empty()) {
      out += username_;
      if (!password_.empty()) {
        out.push_back(':');
        out += password_;
      }
      out.push_back('@');
    }
    out += *host_;
    if (port_) {
      out.push_back(':');
      out += std::to_string(*port_);
    }
  } else if (!opaque_path_ && segments_.size() > 1 && segments_[0].empty()) {
    // Without this a path starting with "//" would read back as a host.
    out += "/.";
  }
  out += path();
  if (query_) {
    out.push_back('?');
    out += *query_;
  }
  if (!exclude_fragment && fragment_) {
    out.push_back('#');
    out += *fragment_;
  }
  return out;
}

std::string Url::host_with_port() const {
  if (!host_) {
    return {};
  }
  return port_ ? *host_ + ":" + std::to_string(*port_) : *host_;
}

// An empty query prints as nothing, the same as no query.
std::string Url::search() const {
  return query_ && !query_->empty() ? "?" + *query_ : std::string();
}

std::string Url::hash() const {
  return fragment_ && !fragment_->empty() ? "#" + *fragment_ : std::string();
}

std::string Url::origin() const {
  if (scheme_ == "blob") {
    const std::optional<Url> inner = parse(path());
    if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https")) {
      return inner->origin();
    }
    return "null";
  }
  // Only these schemes have a tuple origin: scheme, "://", host and any non-default port. Every
  // other scheme, file included, gives "null".
  if (scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" || scheme_ == "wss" ||
      scheme_ == "ftp") {
    return scheme_ + "://" + host_with_port();
  }
  return "null";
}

}  // namespace vendelorbix::support::url

// bcrypt through libxcrypt's crypt_rn; SHA-256 and the constant-time
// comparison from OpenSSL's libcrypto.

#include "basic_auth.hpp"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>
#include <stdexcept>

#include "web_config.hpp"

namespace utilmon {

namespace {

const std::size_t kMaxRemembered = 256;

// $2a$, $2b$ or $2y$, two digits of cost 04..31, 53 characters of bcrypt's
// base-64 alphabet.
bool isBcrypt(const std::string& hash) {
  if (hash.size() != 60 || hash.compare(0, 2, "$2") != 0) return false;
  if (hash[2] != 'a' && hash[2] != 'b' && hash[2] != 'y') return false;
  if (hash[3] != '$' || hash[6] != '$') return false;
  if (hash[4] < '0' || hash[4] > '9' || hash[5] < '0' || hash[5] > '9') return false;
  const int cost = (hash[4] - '0') * 10 + (hash[5] - '0');
  if (cost < 4 || cost > 31) return false;
  for (std::size_t i = 7; i < hash.size(); ++i) {
    const char c = hash[i];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    (c >= '0' && c <= '9') || c == '.' || c == '/';
    if (!ok) return false;
  }
  return true;
}

// The two digits after "$2?$", of a hash isBcrypt() took.
int costOf(const std::string& hash) { return (hash[4] - '0') * 10 + (hash[5] - '0'); }

int base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base 64 with padding, as basic auth uses it.
bool decodeBase64(const std::string& in, std::string* out) {
  if (in.size() % 4 != 0) return false;
  out->clear();
  for (std::size_t i = 0; i < in.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      const unsigned char c = in[i + j];
      if (c == '=' && i + 4 == in.size() && j >= 2) {
        v[j] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return false;
      v[j] = base64Value(c);
      if (v[j] < 0) return false;
    }
    const unsigned long bits = (static_cast<unsigned long>(v[0]) << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out->push_back(static_cast<char>((bits >> 16) & 0xff));
    if (pad < 2) out->push_back(static_cast<char>((bits >> 8) & 0xff));
    if (pad < 1) out->push_back(static_cast<char>(bits & 0xff));
  }
  return true;
}

bool hashEquals(const char* computed, const std::string& expected) {
  if (computed == nullptr) return false;
  const std::size_t length = std::strlen(computed);
  if (length != expected.size()) return false;
  return CRYPTO_memcmp(computed, expected.data(), length) == 0;
}

}  // namespace

BasicAuth::BasicAuth(const std::map<std::string, std::string>& users) : users_(users) {
  for (const auto& user : users_) {
    if (!isBcrypt(user.second)) {
      throw WebConfigError("basic_auth_users." + user.first, "not a bcrypt hash");
    }
  }
  // The dearest hash: an unknown name costs what the slowest user does, so
  // that no name answers faster than every real one.
  for (const auto& user : users_) {
    if (decoy_.empty() || costOf(user.second) > costOf(decoy_)) decoy_ = user.second;
  }
  unsigned char salt[32];
  if (RAND_bytes(salt, sizeof salt) != 1) throw std::runtime_error("no random bytes");
  salt_.assign(reinterpret_cast<char*>(salt), sizeof salt);
}

bool BasicAuth::parse(const std::string& header, Credentials* out) {
  std::size_t at = 0;
  while (at < header.size() && header[at] == ' ') ++at;
  static const char kScheme[] = "basic";
  for (std::size_t i = 0; i < sizeof kScheme - 1; ++i, ++at) {
    if (at >= header.size() || (header[at] | 0x20) != kScheme[i]) return false;
  }
  if (at >= header.size() || header[at] != ' ') return false;
  while (at < header.size() && header[at] == ' ') ++at;
  std::size_t end = header.size();
  while (end > at && header[end - 1] == ' ') --end;
  std::string decoded;
  if (!decodeBase64(header.substr(at, end - at), &decoded)) return false;
  const std::size_t colon = decoded.find(':');
  if (colon == std::string::npos) return false;
  out->user = decoded.substr(0, colon);
  out->password = decoded.substr(colon + 1);
  return true;
}

std::string BasicAuth::cacheKey(const Credentials& credentials) const {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  const std::string input = salt_ + credentials.password;
  if (EVP_Digest(input.data(), input.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    return "";
  }
  return credentials.user + '\0' + std::string(reinterpret_cast<char*>(digest), length);
}

bool BasicAuth::remembered(const Credentials& credentials) const {
  if (passed_.empty()) return false;
  const std::string key = cacheKey(credentials);
  return !key.empty() && passed_.count(key) != 0;
}

bool BasicAuth::verify(const Credentials& credentials) const {
  if (users_.empty()) return false;
  const auto user = users_.find(credentials.user);
  const std::string& hash = user == users_.end() ? decoy_ : user->second;
  // crypt_rn needs no initialised data; on the heap: it is some 32 KiB.
  std::unique_ptr<crypt_data> data(new crypt_data());
  const char* computed =
      crypt_rn(credentials.password.c_str(), hash.c_str(), data.get(), sizeof *data);
  const bool equal = hashEquals(computed, hash) &&
                     credentials.password.find('\0') == std::string::npos;
  // A user cheaper than the dearest pays the decoy too: no check answers
  // faster than an unknown name, so neither unknown names nor cheap users
  // stand out.
  if (&hash != &decoy_ && costOf(hash) < costOf(decoy_)) {
    crypt_rn(credentials.password.c_str(), decoy_.c_str(), data.get(),
             sizeof *data);
  }
  OPENSSL_cleanse(data.get(), sizeof *data);
  return equal && user != users_.end();
}

void BasicAuth::remember(const Credentials& credentials) {
  const std::string key = cacheKey(credentials);
  if (key.empty()) return;
  if (passed_.size() >= kMaxRemembered) passed_.clear();
  passed_.insert(key);
}

}  // namespace utilmon

#include "common/digest.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "common/errors.h"
#include "common/fd.h"

namespace kovtan::digest {
namespace {

constexpr size_t kFileChunk = 1 << 20;
constexpr size_t kBlake2bBytes = 16;

void ensure_sodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) throw Error("libsodium could not be initialised");
  });
}

const EVP_MD* evp_for(Algorithm algorithm) {
  return algorithm == Algorithm::Sha256 ? EVP_sha256() : EVP_md5();
}

}  // namespace

struct Hasher::State {
  Algorithm algorithm;
  EVP_MD_CTX* evp = nullptr;
  crypto_generichash_state blake{};
  bool finished = false;
  std::string result;

  ~State() { EVP_MD_CTX_free(evp); }
};

Hasher::Hasher(Algorithm algorithm) : state_(std::make_unique<State>()) {
  state_->algorithm = algorithm;
  if (algorithm == Algorithm::Blake2b16) {
    ensure_sodium();
    if (crypto_generichash_init(&state_->blake, nullptr, 0, kBlake2bBytes) != 0)
      throw Error("BLAKE2b could not be started");
    return;
  }
  state_->evp = EVP_MD_CTX_new();
  if (state_->evp == nullptr || EVP_DigestInit_ex(state_->evp, evp_for(algorithm), nullptr) != 1)
    throw Error("the OpenSSL digest could not be started");
}

Hasher::~Hasher() = default;
Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;

void Hasher::update(std::string_view data) {
  if (state_->finished) throw std::logic_error("Hasher::update after the digest was taken");
  if (data.empty()) return;
  if (state_->algorithm == Algorithm::Blake2b16) {
    crypto_generichash_update(&state_->blake, reinterpret_cast<const unsigned char*>(data.data()),
                              data.size());
  } else if (EVP_DigestUpdate(state_->evp, data.data(), data.size()) != 1) {
    throw Error("the OpenSSL digest failed");
  }
}

std::string Hasher::digest() {
  if (state_->finished) return state_->result;
  if (state_->algorithm == Algorithm::Blake2b16) {
    unsigned char out[kBlake2bBytes];
    if (crypto_generichash_final(&state_->blake, out, sizeof out) != 0) throw Error("BLAKE2b failed");
    state_->result.assign(reinterpret_cast<const char*>(out), sizeof out);
  } else {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(state_->evp, out, &len) != 1) throw Error("the OpenSSL digest failed");
    state_->result.assign(reinterpret_cast<const char*>(out), len);
  }
  state_->finished = true;
  return state_->result;
}

std::string Hasher::hex() { return to_hex(digest()); }

std::string to_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0x0f]);
  }
  return out;
}

namespace {
std::string one_shot(Algorithm algorithm, std::string_view data) {
  Hasher h(algorithm);
  h.update(data);
  return h.digest();
}
}  // namespace

std::string sha256(std::string_view data) { return one_shot(Algorithm::Sha256, data); }
std::string sha256_hex(std::string_view data) { return to_hex(sha256(data)); }
std::string md5(std::string_view data) { return one_shot(Algorithm::Md5, data); }
std::string md5_hex(std::string_view data) { return to_hex(md5(data)); }
std::string blake2b16(std::string_view data) { return one_shot(Algorithm::Blake2b16, data); }
std::string blake2b16_hex(std::string_view data) { return to_hex(blake2b16(data)); }

std::string file_hex(Algorithm algorithm, const std::string& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw Error("cannot open " + path + " for hashing: " + std::strerror(errno));
  Hasher h(algorithm);
  std::vector<char> buf(kFileChunk);
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error("cannot read " + path + " for hashing: " + std::strerror(errno));
    }
    if (n == 0) break;
    h.update(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  return h.hex();
}

std::string sha256_file_hex(const std::string& path) { return file_hex(Algorithm::Sha256, path); }
std::string md5_file_hex(const std::string& path) { return file_hex(Algorithm::Md5, path); }

}  // namespace kovtan::digest

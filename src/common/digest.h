// Content digests: SHA-256 and MD5 (OpenSSL EVP) and BLAKE2b with a 16-byte output (libsodium), as raw
// bytes or lower-case hex, over memory or streamed from a file in 1 MiB chunks.
// Thread-safety: the free functions may be called from any thread; a Hasher belongs to one thread at a time.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace kovtan::digest {

enum class Algorithm { Sha256, Md5, Blake2b16 };

// Incremental digest. `digest()`/`hex()` finish it; asking again returns the same answer, while
// `update` after finishing throws std::logic_error.
class Hasher {
 public:
  explicit Hasher(Algorithm algorithm);
  ~Hasher();
  Hasher(Hasher&&) noexcept;
  Hasher& operator=(Hasher&&) noexcept;
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;

  void update(std::string_view data);
  std::string digest();  // raw bytes: 32 for SHA-256, 16 for MD5 and BLAKE2b-16
  std::string hex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

std::string to_hex(std::string_view bytes);

std::string sha256(std::string_view data);
std::string sha256_hex(std::string_view data);
std::string md5(std::string_view data);
std::string md5_hex(std::string_view data);
std::string blake2b16(std::string_view data);
std::string blake2b16_hex(std::string_view data);

// Hashes a file's content, read in 1 MiB chunks. Throws kovtan::Error naming the path and the reason when
// the file cannot be opened or read.
std::string file_hex(Algorithm algorithm, const std::string& path);
std::string sha256_file_hex(const std::string& path);
std::string md5_file_hex(const std::string& path);

}  // namespace kovtan::digest

/*
 * Keeps a fixed table of feature ids with their descriptions and derives one digest that stands
 * for the whole set. The table is parsed into a map from key to description, the map's keys are
 * hashed in sorted order, and the first four bytes of that digest serve as a short number. Map and
 * digest are each built on first use, the digest pulling in the map, and are only read after that.
 */
#include "korbal_sdk/feature_set.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <vector>

namespace korbal::sdk::feature_set {

namespace {

// Feature ids and their descriptions. The ids of this deployment are SHA-256 digests of
// "korbal-feature:" followed by the description.
constexpr std::array<FeatureRow, 51> rows{{
    {"BUv99pmNB7ZNEvjNdR3sNTWSVc3CG9mD4wWQC5rKVe9y", "secp256k1 program enabled"},
    {"6brxxNmaM433Y7RbaDxMy1bZE9ir1R93xGaj7RNYXGS5", "deprecate rewards sysvar"},
    {"4emmnPS7CzNbPbqBJ7RV6Z35VyqWoL1TNRPNcUvCVcTa", "pico inflation"},
    {"BGjvbgbKroTX628tmWUNCuYahkrCqb9g6RVJDgko7dXq", "full inflation on devnet and testnet"},
    {"3vReLgsxFnWq8o3zKobxfeANwJnPea7yTBq3ryNpwPYq", "spl token v2 multisig fix"},
    {"47yJhS6tipk9rW7spJGwdZo5NgZSiM8KBpLXe4KaqqXu", "no overflow rent distribution"},
    {"CFvpoE2jtuq9Z87yfBFx8Zp5ACBJF28UB75mHZAf7MiC", "filter stake delegation accounts"},
    {"9gSj6qpyLWzdQhcEq7rPtMpuetZHQv6YkYNE7cHXrUFY", "require custodian for locked stake authorize"},
    {"4ZDVTBnEdVw8sT8uEGf7XCzrJ2nYxJSPiU1TvZf5MR32", "stake program v2"},
    {"9ePQfDiYXrLYxwNFbjZwqiiLeNGEBrWK8xLd5auv4EUY", "rent for sysvars"},
    {"CZ5kisiqe1EPrYGoLVehLwjWVkzL6VU5dC7FqGRqtarv", "demote program write locks"},
    {"2HW2SZRq4iunkMPgaLRfLaPvp4FdWZM52NkDffjFEF1m", "check initialize data"},
    {"BH9Q8jGVqowW9CgY5q4qGGSjZ3La2tTQEaRV7sZK9UM5", "transaction-wide compute cap"},
    {"4Vi3DZifNSFbWPV64VgHDcSjzstJs3KAT8GLHXf4abqi", "batched transaction messages"},
    {"CrswcsEYTMLiaURxbLqvwwbaRecoRW4Ht8tv2awBSd6V", "gate large block sizes"},
    {"9N8j7TfbWkHRJ6pQpm6wEiuP8pKgdLVQ1KLr74bfxkgY", "reject empty instructions without program"},
    {"96jPcA2qHtWuKfQ8tJy4A82oVjQo3x99M7JbQ1C6ZnYi", "vote stake checked instructions"},
    {"Beq7e58otHCWta8ULGysQtgNwhmvMcP9TwPHuSvUt5yF", "check duplicates by hash"},
    {"HMgLs4qbwtpqVGgyWKrAtaeNgmXokPy3RHYrtvha3bkc", "enable durable nonce"},
    {"4M5SBczDkgfjHTm82MUGmUUpwRsGdqw3jndVBW14VWno", "ed25519 program enabled"},
    {"4ngyCYSUo2zqDFsJRyWYQq1QFVjAALyVAadRAbBhzc8t", "return data syscall"},
    {"97Svku9BvLrUZ5e9SZjcKCFPg6LvSNrMhR1Vo2CubN6", "versioned transaction message"},
    {"AhdYtL68kFCEs5336sq24LXakBTrcqf6QBLd9s1a3r6p", "add compute budget program"},
    {"AhnE65ydNz41u2FmB4fKcJindkcGtvPQR6PsEPtHfSVx", "reject non-rent-exempt vote withdraws"},
    {"4wUK2pYdKFPQyMac3efnjmkrTCSNnochUZC9AP9WyG73", "stake merge with unmatched credits observed"},
    {"CnnkGitiqGfufix1FysB3iSjeG3tfiJrNmjGEAEVfPET", "zk token sdk enabled"},
    {"AqEyny2LCPrPxsBmgwkLCqM8xjw3qMzkLacEwxZAijyL", "curve25519 syscall enabled"},
    {"FoNJvQMZsUerprkvJtV19NN7JyyY4dkdGove4GoMzoBV", "cap accounts data length"},
    {"8gQuzAmrd7WFqb4LJDsH1nvtanBFYm7P3NX8dwzeDEiT", "max transaction size check"},
    {"DCWHvBSGkEjUCL3trN49tGzQemwKUjgdpsSLxcC9DYYk", "enable early verification of account modifications"},
    {"7guSf3jNvPXpivCFW3GEBAcnBz1ABEFr7coRWdegAHXv", "disable fee calculator"},
    {"9rUo31TUbyUqt1fUzYnaCMVhv4aRcEx6XpTpsYMRZahZ", "add set compute unit price instruction"},
    {"Eyz9ehfPVYn1U8QsvPkgzJynEeSV65KtiqCpNDcqUj6L", "limit secp256k1 recovery id"},
    {"DdFvUK6jVHpc7CNYVSybAU15JvzXJL43C3XrXEG2ZwWz", "syscall saturated math"},
    {"Ecb83JUXWpZFziweb2HMorjcmTSgRkA66qVRrWmFMScR", "check physical overlapping"},
    {"7uWKH3AVM5AjrnXuiFynftCGtdBqeWaV9MRC3YfYjzqP", "limit max instruction trace length"},
    {"8GVwKunpZSKdJsZtByZGKuYP5KgvaAXB2zQ5aQH4YC2X", "check syscall outputs do not overlap"},
    {"CeAWSwdN5TvkAHcTcdEhq45JKHgog9HWaVLurkRKtvpJ", "enable program redeployment cooldown"},
    {"21b2kKHELysPLcwfpChsWU4HHoPoMj9Cc4zNrJphnEhm", "remove deprecated request unit instruction"},
    {"22tPGtB3RsLgKjv6sGaZ5iJfgm7uv1GrYCfkKdZcLPSs", "increase tx account lock limit"},
    {"85PJAdQL98RqiyM4KL1BcY3yeuM5MFeQeppZmUbRWrid", "reject callx r10"},
    {"3booov7JrbsrKvWnKVeg8VRwLR37PY9Q3uy7ecs4diKu", "enable alt bn128 syscall"},
    {"GaogauYsSX6MQsY9MMYeLgnkn2uk5vCXMC2Rq7ZahDDq", "enable big mod exp syscall"},
    {"C5a8tu6xFGxj7jzCcXi7k2wNjyzJiD3f67eCMryeEuc4", "stop truncating strings in syscalls"},
    {"7kGL2kkAXUoTs1yKpmWRP6z4S7591EFSHWgpi11j5ATE", "simplify writable program account check"},
    {"56XcWsoSV5Lgb9vYCdNMrMej9UWRK5EqaqF7nGG9rrto", "enable turbine fanout experiments"},
    {"34qpjKCoEf5qfQ5N2YLEtuKaVqceBT8czYxuor8RbR3h", "drop legacy shreds"},
    {"3bMBeWnwVnJn27Yd7vM7hYqtMaDfdbUbZJbrEfhSLz3g", "move stake and move lamports instructions"},
    {"2F7mpYCHgc5hY84tEjgnKjzhpa85gmAM6X9WJ7XiUbzw", "update hashes per tick"},
    {"HqRmU6i5zopvdN8QnX9oof4gJyJ3NXh3eCZgmsS7p8FK", "enable poseidon syscall"},
    {"BKLntJPmr4ixX5bN8PUwXTAmEuGEedWhggFgUKELvJnT", "deposit address program account layout v1"},
}};

}  // namespace

// The span points into the static table, so it owns nothing and stays valid for the whole run,
// with the rows in table order.
std::span<const FeatureRow> feature_rows() {
  return rows;
}

// The initialiser of a function-local static runs once even when several threads arrive together,
// so callers need no lock. The descriptions are views of string literals and are not copied. The
// map's iteration order is unspecified, so output that depends on order must sort the keys first.
const std::unordered_map<Pubkey, std::string_view>& feature_names() {
  static const auto names = [] {
    std::unordered_map<Pubkey, std::string_view> map;
    for (const auto& row : rows) {
      auto key = Pubkey::from_str(row.id);
      if (!key) std::abort();  // a broken build table: every later access fails the same way
      // If two rows held the same id, the later description would win and the id would enter the
      // digest once.
      map.insert_or_assign(*key, row.description);
    }
    return map;
  }();
  return names;
}

// The result depends on which ids are passed and not on their order, because a copy is sorted
// before hashing. Duplicates are kept, so passing an id twice gives a different digest from
// passing it once.
sha256::Digest compute_id(std::span<const Pubkey> ids) {
  std::vector<Pubkey> sorted(ids.begin(), ids.end());
  // Orders by the key bytes and not by the text form used in the table, whose order can differ.
  // Another ordering would change the digest for the same set.
  std::ranges::sort(sorted, [](const Pubkey& a, const Pubkey& b) { return a.bytes < b.bytes; });
  sha256::Hasher hasher;
  for (const auto& key : sorted) hasher.hash(key.bytes);
  return std::move(hasher).result();
}

// Adding, removing or changing an id in the table changes this digest, while rewording a
// description or moving a row leaves it as it was.
const sha256::Digest& id() {
  static const sha256::Digest digest = [] {
    std::vector<Pubkey> ids;
    ids.reserve(feature_names().size());
    // The keys arrive in the map's arbitrary order, which is harmless here because compute_id
    // sorts them.
    for (const auto& [key, description] : feature_names()) ids.push_back(key);
    return compute_id(ids);
  }();
  return digest;
}

// Reads the first four digest bytes as a little-endian number: bytes 01 02 03 04 give 0x04030201.
// Shifts make this the same on every host, whatever its own byte order.
std::uint32_t id_prefix_u32() {
  const auto& d = id();
  // Each byte is widened to an unsigned 32-bit value before it is shifted; otherwise it would be
  // promoted to a signed int, and a top byte of 0x80 or more would be shifted into the sign bit.
  return std::uint32_t{d[0]} | (std::uint32_t{d[1]} << 8) | (std::uint32_t{d[2]} << 16) |
         (std::uint32_t{d[3]} << 24);
}

}  // namespace korbal::sdk::feature_set

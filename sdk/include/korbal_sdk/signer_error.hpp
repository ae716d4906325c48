#pragma once
// Why signing a transaction failed, and the error of a signer holding a signature made in advance.
// Neither is read from JSON; the RPC client carries them in its signing-failure error.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "korbal_sdk/debug.hpp"
#include "korbal_sdk/describe.hpp"
#include "korbal_sdk/display.hpp"
#include "korbal_sdk/error_link.hpp"
#include "korbal_sdk/transaction_error.hpp"

namespace korbal::sdk {

enum class PresignerError : std::uint8_t { VerificationFailure };

template <>
struct Describe<PresignerError> {
  static constexpr std::string_view name = "PresignerError";
  static constexpr std::array variants{
      Variant{"VerificationFailure", 0, "pre-generated signature cannot verify data"},
  };
};

struct SignerError {
  enum class Kind : std::uint8_t {
    KeypairPubkeyMismatch,
    NotEnoughSigners,
    TransactionError,
    Custom,
    PresignerError,
    Connection,
    InvalidInput,
    NoDeviceFound,
    Protocol,
    UserCancel,
    TooManySigners
  };
  Kind kind = Kind::KeypairPubkeyMismatch;
  // The wrapped error of `TransactionError` and `PresignerError`; the text of the text kinds.
  std::variant<std::monostate, TransactionError, std::string, PresignerError> payload;

  bool operator==(const SignerError&) const = default;
};

template <>
struct Describe<SignerError> {
  static constexpr std::string_view name = "SignerError";
  static constexpr std::array variants{
      Variant{"KeypairPubkeyMismatch", 0, "keypair-pubkey mismatch"},
      Variant{"NotEnoughSigners", 0, "not enough signers"},
      Variant{"TransactionError", 1, "transaction error"},
      Variant{"Custom", 2, "custom error: {0}"},
      Variant{"PresignerError", 3, "presigner error"},
      Variant{"Connection", 2, "connection error: {0}"},
      Variant{"InvalidInput", 2, "invalid input: {0}"},
      Variant{"NoDeviceFound", 0, "no device found"},
      Variant{"Protocol", 2, "{0}"},
      Variant{"UserCancel", 2, "{0}"},
      Variant{"TooManySigners", 0, "too many signers"},
  };
};

// The wrapped error of `TransactionError` and `PresignerError`; none for the other kinds.
std::optional<ErrorLink> error_cause(const SignerError& error);

}  // namespace korbal::sdk

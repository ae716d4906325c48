/*
 * Finds the transaction or presigner error held in a signer error's payload and links to it as the
 * cause.
 */
#include "korbal_sdk/signer_error.hpp"

namespace korbal::sdk {

std::optional<ErrorLink> error_cause(const SignerError& error) {
  if (const auto* e = std::get_if<TransactionError>(&error.payload)) return ErrorLink::of(*e);
  if (const auto* e = std::get_if<PresignerError>(&error.payload)) return ErrorLink::of(*e);
  return std::nullopt;
}

}  // namespace korbal::sdk

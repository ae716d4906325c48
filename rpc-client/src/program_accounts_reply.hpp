#pragma once
// Reading a getProgramAccounts reply where its body lies: the result list is checked whole by the
// JSON parser without building a tree, then each keyed account is read on its own by the same
// readers as the general way, and its data decoded over its own text. Peak memory is the body and
// one account's tree, not a tree of the whole reply beside a copy of every account's data.

#include <cstdint>
#include <expected>
#include <optional>

#include "korbal_rpc_client/program_accounts.hpp"

namespace korbal_rpc_client::detail {

// Why a list that was read in place gives no accounts, as the general reading would have it.
enum class ProgramAccountsFailure : std::uint8_t {
  NotKeyedAccounts,  // an entry is not a keyed account: the result fits neither reply form
  Pubkey,            // the first entry that does not decode has a key that is not a public key
  Account,           // ... has data or an owner that does not decode
};

using InPlaceAccounts = std::expected<ProgramAccounts, ProgramAccountsFailure>;

// The outcome for a 2xx body that is a plain reply (see envelope_result) whose result is a list of
// objects; none for any other body, which is left as it was for the general reading. On any
// outcome the body has been used up.
// The accounts' data is decoded by `decoder`.
std::optional<InPlaceAccounts> read_program_accounts_in_place(korbal::sdk::ByteBuffer& body,
                                                              korbal::sdk::ReplyAccountDecoder& decoder);

}  // namespace korbal_rpc_client::detail

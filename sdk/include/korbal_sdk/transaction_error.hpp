/*
 * Models a failed transaction as a plain value, a kind plus a payload, and pairs it with
 * compile-time tables that give each kind its name, payload slot and message. The kind says what
 * went wrong, and the payload adds an instruction index, a nested instruction error or an account
 * index for the few kinds that need one. The descriptions hold no logic: they are constexpr data
 * that generic code can walk. The enum, the payload variant and the table refer to one another by
 * position, so a change to one has to be carried through the other two.
 */
#pragma once
// Why the chain failed a transaction: read from a status record's `err`, shown in RPC client errors.

#include <array>
#include <cstdint>
#include <string_view>
#include <tuple>
#include <variant>

#include "korbal_sdk/debug.hpp"
#include "korbal_sdk/describe.hpp"
#include "korbal_sdk/display.hpp"
#include "korbal_sdk/instruction_error.hpp"

namespace korbal::sdk {

// The payload of the kinds that name an account by its index in the transaction.
struct AccountIndex {
  // A struct of its own, not a bare std::uint8_t, so that the payload variant below can tell an
  // account index from the instruction index of `DuplicateInstruction`. With two std::uint8_t
  // alternatives, std::get by type would not compile.
  std::uint8_t account_index = 0;
  bool operator==(const AccountIndex&) const = default;
};

// Described as a record with one required field, so the index goes under the key "account_index"
// and not as a bare number.
template <>
struct Describe<AccountIndex> {
  static constexpr auto record =
      record_of<AccountIndex>("AccountIndex", required("account_index", &AccountIndex::account_index));
};

// `kind` and `payload` are separate members and nothing here ties them together: code that sets
// one must set the other to match. A kind without data goes with std::monostate.
struct TransactionError {
  // The order matches the variants table below entry by entry: `AccountInUse` is 0 and first
  // there, `InstructionError` is 8 and ninth. Put a new kind at the same place in both lists.
  enum class Kind : std::uint8_t {
    AccountInUse,
    AccountLoadedTwice,
    AccountNotFound,
    ProgramAccountNotFound,
    InsufficientFundsForFee,
    InvalidAccountForFee,
    AlreadyProcessed,
    BlockhashNotFound,
    InstructionError,
    CallChainTooDeep,
    MissingSignatureForFee,
    InvalidAccountIndex,
    SignatureFailure,
    InvalidProgramForExecution,
    SanitizeFailure,
    ClusterMaintenance,
    AccountBorrowOutstanding,
    WouldExceedMaxBlockCostLimit,
    UnsupportedVersion,
    InvalidWritableAccount,
    WouldExceedMaxAccountCostLimit,
    WouldExceedAccountDataBlockLimit,
    TooManyAccountLocks,
    InvalidRentPayingAccount,
    WouldExceedMaxVoteCostLimit,
    WouldExceedAccountDataTotalLimit,
    DuplicateInstruction,
    InsufficientFundsForRent,
    MaxLoadedAccountsDataSizeExceeded,
    InvalidLoadedAccountsDataSizeLimit,
    ResanitizationNeeded,
    ProgramExecutionTemporarilyRestricted,
    UnbalancedTransaction,
    ProgramCacheHitMaxLimit,
    InvalidOpenIdSignature,
    InvalidOpenIdZKSignature,
    SessionKeyExpired,
    UnsupportedProgramUpdateInBatchedTransaction
  };
  // A default-constructed error is a consistent pair: `AccountInUse` takes no data and the variant
  // starts at std::monostate. It is still a real failure kind, so absence of an error needs an
  // outer optional or result.
  Kind kind = Kind::AccountInUse;
  // `InstructionError`: the failing instruction's index and its error; `DuplicateInstruction`: the
  // instruction's index; `InsufficientFundsForRent`, `ProgramExecutionTemporarilyRestricted`: the account.
  std::variant<std::monostate, std::tuple<std::uint8_t, InstructionError>, std::uint8_t, AccountIndex>
      payload;

  // Compares the kind, then the payload. Two errors of the same kind differ when their data
  // differs, such as `DuplicateInstruction` with index 1 and with index 2.
  bool operator==(const TransactionError&) const = default;
};

// Supplies the name and variants of `TransactionError` as static data, with nothing to construct
// or initialize at run time.
template <>
struct Describe<TransactionError> {
  static constexpr std::string_view name = "TransactionError";
  // The number in each entry is the position of its alternative in `payload`: 0 std::monostate, 1
  // the tuple, 2 the std::uint8_t, 3 `AccountIndex`. Reordering the variant's alternatives
  // therefore means renumbering here. Placeholders count the parts of that alternative: for
  // `InstructionError` holding {2, e}, {0} stands for 2 and {1} for the text of e; for
  // `InsufficientFundsForRent` with account index 4, {0} stands for 4. Messages of number 0 have
  // no placeholder, as there is nothing to fill one.
  static constexpr std::array variants{
      Variant{"AccountInUse", 0, "Account in use"},
      Variant{"AccountLoadedTwice", 0, "Account loaded twice"},
      Variant{"AccountNotFound", 0, "Attempt to debit an account but found no record of a prior credit."},
      Variant{"ProgramAccountNotFound", 0, "Attempt to load a program that does not exist"},
      Variant{"InsufficientFundsForFee", 0, "Insufficient funds for fee"},
      Variant{"InvalidAccountForFee", 0, "This account may not be used to pay transaction fees"},
      Variant{"AlreadyProcessed", 0, "This transaction has already been processed"},
      Variant{"BlockhashNotFound", 0, "Blockhash not found"},
      Variant{"InstructionError", 1, "Error processing Instruction {0}: {1}"},
      Variant{"CallChainTooDeep", 0, "Loader call chain is too deep"},
      Variant{"MissingSignatureForFee", 0, "Transaction requires a fee but has no signature present"},
      Variant{"InvalidAccountIndex", 0, "Transaction contains an invalid account reference"},
      Variant{"SignatureFailure", 0, "Transaction did not pass signature verification"},
      Variant{"InvalidProgramForExecution", 0, "This program may not be used for executing instructions"},
      Variant{"SanitizeFailure", 0, "Transaction failed to sanitize accounts offsets correctly"},
      Variant{"ClusterMaintenance", 0, "Transactions are currently disabled due to cluster maintenance"},
      Variant{"AccountBorrowOutstanding", 0,
              "Transaction processing left an account with an outstanding borrowed reference"},
      Variant{"WouldExceedMaxBlockCostLimit", 0, "Transaction would exceed max Block Cost Limit"},
      Variant{"UnsupportedVersion", 0, "Transaction version is unsupported"},
      Variant{"InvalidWritableAccount", 0, "Transaction loads a writable account that cannot be written"},
      Variant{"WouldExceedMaxAccountCostLimit", 0,
              "Transaction would exceed max account limit within the block"},
      Variant{"WouldExceedAccountDataBlockLimit", 0,
              "Transaction would exceed account data limit within the block"},
      Variant{"TooManyAccountLocks", 0, "Transaction locked too many accounts"},
      Variant{"InvalidRentPayingAccount", 0,
              "Transaction leaves an account with a lower balance than rent-exempt minimum"},
      Variant{"WouldExceedMaxVoteCostLimit", 0, "Transaction would exceed max Vote Cost Limit"},
      Variant{"WouldExceedAccountDataTotalLimit", 0, "Transaction would exceed total account data limit"},
      Variant{"DuplicateInstruction", 2,
              "Transaction contains a duplicate instruction ({0}) that is not allowed"},
      Variant{"InsufficientFundsForRent", 3,
              "Transaction results in an account ({0}) with insufficient funds for rent"},
      Variant{"MaxLoadedAccountsDataSizeExceeded", 0,
              "Transaction exceeded max loaded accounts data size cap"},
      Variant{"InvalidLoadedAccountsDataSizeLimit", 0,
              "LoadedAccountsDataSizeLimit set for transaction must be greater than 0."},
      Variant{"ResanitizationNeeded", 0, "ResanitizationNeeded"},
      Variant{"ProgramExecutionTemporarilyRestricted", 3,
              "Execution of the program referenced by account at index {0} is temporarily restricted."},
      Variant{"UnbalancedTransaction", 0,
              "Sum of account balances before and after transaction do not match"},
      Variant{"ProgramCacheHitMaxLimit", 0, "Program cache hit max limit"},
      Variant{"InvalidOpenIdSignature", 0, "Invalid OpenID signature"},
      Variant{"InvalidOpenIdZKSignature", 0, "Invalid OpenID ZK signature"},
      Variant{"SessionKeyExpired", 0, "Signature session expired"},
      Variant{"UnsupportedProgramUpdateInBatchedTransaction", 0,
              "Transaction either changed program or allocated more data which is not allowed in batched "
              "transaction"},
  };
};

}  // namespace korbal::sdk

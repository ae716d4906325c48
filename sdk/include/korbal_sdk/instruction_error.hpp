/*
 * Holds one decoded failure as a kind plus an optional payload, next to the table that ties each
 * kind to its JSON name, its payload type and its message. The enumeration reader in json/read.hpp
 * works from that table: it looks up the name, turns the row's position into the kind, then reads
 * the JSON value into the payload alternative the row selects. The enumerators and the rows are
 * therefore one list written twice, and they have to stay in the same order.
 */
#pragma once
// Why one instruction of a transaction failed, as the chain reports it inside a transaction error.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "korbal_sdk/debug.hpp"
#include "korbal_sdk/describe.hpp"
#include "korbal_sdk/display.hpp"

namespace korbal::sdk {

// A bare string such as "InvalidArgument" is enough for a kind without payload, and an object with
// that single key and a null value reads the same. `Custom` and `BorshIoError` need the object
// form, so {"Custom": 6001} is accepted while the bare string "Custom" fails for its missing
// payload. A name found in no row fails the read; it does not fall back to `GenericError` or
// `InvalidError`.
struct InstructionError {
  // The values run from 0 without gaps because the reader casts a row index straight to this type.
  // An enumerator inserted, removed or moved here needs the same change in `variants`; otherwise
  // later names decode to the wrong kind without any error.
  enum class Kind : std::uint8_t {
    GenericError,
    InvalidArgument,
    InvalidInstructionData,
    InvalidAccountData,
    AccountDataTooSmall,
    InsufficientFunds,
    IncorrectProgramId,
    MissingRequiredSignature,
    AccountAlreadyInitialized,
    UninitializedAccount,
    UnbalancedInstruction,
    ModifiedProgramId,
    ExternalAccountLamportSpend,
    ExternalAccountDataModified,
    ReadonlyLamportChange,
    ReadonlyDataModified,
    DuplicateAccountIndex,
    ExecutableModified,
    RentEpochModified,
    NotEnoughAccountKeys,
    AccountDataSizeChanged,
    AccountNotExecutable,
    AccountBorrowFailed,
    AccountBorrowOutstanding,
    DuplicateAccountOutOfSync,
    Custom,
    InvalidError,
    ExecutableDataModified,
    ExecutableLamportChange,
    ExecutableAccountNotRentExempt,
    UnsupportedProgramId,
    CallDepth,
    MissingAccount,
    ReentrancyNotAllowed,
    MaxSeedLengthExceeded,
    InvalidSeeds,
    InvalidRealloc,
    ComputationalBudgetExceeded,
    PrivilegeEscalation,
    ProgramEnvironmentSetupFailure,
    ProgramFailedToComplete,
    ProgramFailedToCompile,
    Immutable,
    IncorrectAuthority,
    BorshIoError,
    AccountNotRentExempt,
    InvalidAccountOwner,
    ArithmeticOverflow,
    UnsupportedSysvar,
    IllegalOwner,
    MaxAccountsDataAllocationsExceeded,
    MaxAccountsExceeded,
    MaxInstructionTraceLengthExceeded,
    BuiltinProgramsMustConsumeComputeUnits
  };
  // The reader sets this before it reads the payload, so after a failed read the two may not hold
  // what the JSON said: {"Custom": "x"} leaves `Custom` with a code of 0. Use the object only when
  // the read succeeded. Reading `BorshIoError` also needs an open BlockStorage, since its text is
  // copied there.
  Kind kind = Kind::GenericError;
  // `Custom` holds the program's code, `BorshIoError` the detail text.
  std::variant<std::monostate, std::uint32_t, Text> payload;

  // Two errors are equal only when both kind and payload agree, so `Custom` with code 1 differs
  // from `Custom` with code 2.
  bool operator==(const InstructionError&) const = default;
};

// Found at compile time through the type, so generic code can handle the error without a function
// written for it.
template <>
struct Describe<InstructionError> {
  // The reader puts this into error text only for tuple payloads, and no alternative here is a
  // tuple.
  static constexpr std::string_view name = "InstructionError";
  // The number in each row is an index into `payload`: 0 for no value, 1 for the 32-bit code, 2
  // for the text. It must match the order of the variant's alternatives. `{0}` in a message stands
  // for the payload, and `{0:#x}` formats it as prefixed hexadecimal, so code 6001 becomes 0x1771.
  // The array's length is deduced from the rows, so a forgotten row still compiles. `Custom` is
  // row 25 counting from 0, which is also its enumerator value.
  static constexpr std::array variants{
      Variant{"GenericError", 0, "generic instruction error"},
      Variant{"InvalidArgument", 0, "invalid program argument"},
      Variant{"InvalidInstructionData", 0, "invalid instruction data"},
      Variant{"InvalidAccountData", 0, "invalid account data for instruction"},
      Variant{"AccountDataTooSmall", 0, "account data too small for instruction"},
      Variant{"InsufficientFunds", 0, "insufficient funds for instruction"},
      Variant{"IncorrectProgramId", 0, "incorrect program id for instruction"},
      Variant{"MissingRequiredSignature", 0, "missing required signature for instruction"},
      Variant{"AccountAlreadyInitialized", 0, "instruction requires an uninitialized account"},
      Variant{"UninitializedAccount", 0, "instruction requires an initialized account"},
      Variant{"UnbalancedInstruction", 0,
              "sum of account balances before and after instruction do not match"},
      Variant{"ModifiedProgramId", 0, "instruction illegally modified the program id of an account"},
      Variant{"ExternalAccountLamportSpend", 0,
              "instruction spent from the balance of an account it does not own"},
      Variant{"ExternalAccountDataModified", 0, "instruction modified data of an account it does not own"},
      Variant{"ReadonlyLamportChange", 0, "instruction changed the balance of a read-only account"},
      Variant{"ReadonlyDataModified", 0, "instruction modified data of a read-only account"},
      Variant{"DuplicateAccountIndex", 0, "instruction contains duplicate accounts"},
      Variant{"ExecutableModified", 0, "instruction changed executable bit of an account"},
      Variant{"RentEpochModified", 0, "instruction modified rent epoch of an account"},
      Variant{"NotEnoughAccountKeys", 0, "insufficient account keys for instruction"},
      Variant{"AccountDataSizeChanged", 0,
              "program other than the account's owner changed the size of the account data"},
      Variant{"AccountNotExecutable", 0, "instruction expected an executable account"},
      Variant{"AccountBorrowFailed", 0,
              "instruction tries to borrow reference for an account which is already borrowed"},
      Variant{"AccountBorrowOutstanding", 0,
              "instruction left account with an outstanding borrowed reference"},
      Variant{"DuplicateAccountOutOfSync", 0, "instruction modifications of multiply-passed account differ"},
      Variant{"Custom", 1, "custom program error: {0:#x}"},
      Variant{"InvalidError", 0, "program returned invalid error code"},
      Variant{"ExecutableDataModified", 0, "instruction changed executable accounts data"},
      Variant{"ExecutableLamportChange", 0, "instruction changed the balance of an executable account"},
      Variant{"ExecutableAccountNotRentExempt", 0, "executable accounts must be rent exempt"},
      Variant{"UnsupportedProgramId", 0, "Unsupported program id"},
      Variant{"CallDepth", 0, "Cross-program invocation call depth too deep"},
      Variant{"MissingAccount", 0, "An account required by the instruction is missing"},
      Variant{"ReentrancyNotAllowed", 0,
              "Cross-program invocation reentrancy not allowed for this instruction"},
      Variant{"MaxSeedLengthExceeded", 0, "Length of the seed is too long for address generation"},
      Variant{"InvalidSeeds", 0, "Provided seeds do not result in a valid address"},
      Variant{"InvalidRealloc", 0, "Failed to reallocate account data"},
      Variant{"ComputationalBudgetExceeded", 0, "Computational budget exceeded"},
      Variant{"PrivilegeEscalation", 0,
              "Cross-program invocation with unauthorized signer or writable account"},
      Variant{"ProgramEnvironmentSetupFailure", 0, "Failed to create program execution environment"},
      Variant{"ProgramFailedToComplete", 0, "Program failed to complete"},
      Variant{"ProgramFailedToCompile", 0, "Program failed to compile"},
      Variant{"Immutable", 0, "Account is immutable"},
      Variant{"IncorrectAuthority", 0, "Incorrect authority provided"},
      Variant{"BorshIoError", 2, "Failed to serialize or deserialize account data: {0}"},
      Variant{"AccountNotRentExempt", 0, "An account does not have enough lamports to be rent-exempt"},
      Variant{"InvalidAccountOwner", 0, "Invalid account owner"},
      Variant{"ArithmeticOverflow", 0, "Program arithmetic overflowed"},
      Variant{"UnsupportedSysvar", 0, "Unsupported sysvar"},
      Variant{"IllegalOwner", 0, "Provided owner is not allowed"},
      Variant{"MaxAccountsDataAllocationsExceeded", 0,
              "Accounts data allocations exceeded the maximum allowed per transaction"},
      Variant{"MaxAccountsExceeded", 0, "Max accounts exceeded"},
      Variant{"MaxInstructionTraceLengthExceeded", 0, "Max instruction trace length exceeded"},
      Variant{"BuiltinProgramsMustConsumeComputeUnits", 0, "Builtin programs must consume compute units"},
  };
};

}  // namespace korbal::sdk

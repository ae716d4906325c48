// Instruction, transaction and signer errors: every kind read from its JSON tag with its display
// and debug texts, the payload rules, and the causes of signer errors.
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "json_test_support.hpp"
#include "korbal_sdk/instruction_error.hpp"
#include "korbal_sdk/signer_error.hpp"
#include "korbal_sdk/transaction_error.hpp"

namespace korbal::sdk {
namespace {

using testing::expect_outcomes;

// The names of every instruction error kind in declaration order, as an unknown tag lists them.
const std::string instruction_error_names =
    "`GenericError`, `InvalidArgument`, "
    "`InvalidInstructionData`, `InvalidAccountData`, `AccountDataTooSmall`, `InsufficientFunds`, "
    "`IncorrectProgramId`, `MissingRequiredSignature`, `AccountAlreadyInitialized`, "
    "`UninitializedAccount`, `UnbalancedInstruction`, `ModifiedProgramId`, `ExternalAccountLamportSpend`, "
    "`ExternalAccountDataModified`, `ReadonlyLamportChange`, `ReadonlyDataModified`, "
    "`DuplicateAccountIndex`, `ExecutableModified`, `RentEpochModified`, `NotEnoughAccountKeys`, "
    "`AccountDataSizeChanged`, `AccountNotExecutable`, `AccountBorrowFailed`, `AccountBorrowOutstanding`, "
    "`DuplicateAccountOutOfSync`, `Custom`, `InvalidError`, `ExecutableDataModified`, "
    "`ExecutableLamportChange`, `ExecutableAccountNotRentExempt`, `UnsupportedProgramId`, `CallDepth`, "
    "`MissingAccount`, `ReentrancyNotAllowed`, `MaxSeedLengthExceeded`, `InvalidSeeds`, `InvalidRealloc`, "
    "`ComputationalBudgetExceeded`, `PrivilegeEscalation`, `ProgramEnvironmentSetupFailure`, "
    "`ProgramFailedToComplete`, `ProgramFailedToCompile`, `Immutable`, `IncorrectAuthority`, "
    "`BorshIoError`, `AccountNotRentExempt`, `InvalidAccountOwner`, `ArithmeticOverflow`, "
    "`UnsupportedSysvar`, `IllegalOwner`, `MaxAccountsDataAllocationsExceeded`, `MaxAccountsExceeded`, "
    "`MaxInstructionTraceLengthExceeded`, `BuiltinProgramsMustConsumeComputeUnits`";
// Tags match by exact case, so `custom` is not `Custom`. This string is joined at start-up from
// instruction_error_names, which must stay above it: objects of one file are initialized in the
// order they are defined, and a list defined later would still be unbuilt here.
const std::string unknown_custom =
    "error: unknown variant `custom`, expected one of " + instruction_error_names;
// Shared by the transaction error cases, where a bad instruction error inside the pair must come
// out with this text unchanged. It is kept at namespace scope because the case lists pass its
// c_str(), and that pointer has to stay valid while the cases run.
const std::string unknown_nonsense =
    "error: unknown variant `Nonsense`, expected one of " + instruction_error_names;

// One readable JSON text with the two texts its value must show. The members are views and own
// nothing, so cases are to be written from literals or from strings that outlive the call to
// expect_texts.
struct TextCase {
  std::string_view json;
  // Expected from both to_string() and fmt, compared to the last character, including capitals and
  // a closing period where there is one.
  std::string_view display;
  // The kind's name, followed by its payload if it has one.
  std::string_view debug;
};

// Reads each JSON text as T and compares its display and debug texts. T needs a JSON reader,
// to_string(), a fmt formatter and debug::format(). The ASSERT macros leave the function on
// failure, which is why it returns void, and a text that does not parse or read therefore also
// skips the cases after it. A wrong display or debug text is recorded and the loop goes on.
template <class T>
void expect_texts(const std::vector<TextCase>& cases) {
  for (const auto& c : cases) {
    // Comes before the read: a reader that has to keep a text or a list fails with an error when
    // no storage is open on the thread.
    testing::open_test_storage();
    auto doc = json::parse(c.json);
    ASSERT_TRUE(doc) << c.json;
    auto value = json::read_as<T>(doc->root());
    // The streamed part is evaluated only when the assertion fails, so error() is not asked of a
    // result that holds a value. The assertion also guards the dereferences below.
    ASSERT_TRUE(value) << c.json << ": " << value.error().message;
    EXPECT_EQ(to_string(*value), c.display) << c.json;
    // The same expected text as for to_string(), so the two ways of showing an error cannot drift
    // apart unnoticed.
    EXPECT_EQ(fmt::format("{}", *value), c.display) << c.json;
    EXPECT_EQ(debug::format(*value), c.debug) << c.json;
  }
}

TEST(InstructionError, EveryKindReadsAndShows) {
  // The cases follow the order of instruction_error_names, which makes a kind left out easy to
  // spot; a new kind needs an entry in both. Kinds without a payload are bare strings, while
  // `Custom` and `BorshIoError` are maps with one key. `Custom` is shown in hexadecimal but
  // debugged in decimal: 6001 is 0x1771, as 4096 + 1792 + 112 + 1. It is tried at both ends of
  // u32, 0 and 4294967295. For `BorshIoError` the display carries the decoded text as it is, x
  // "y", and the debug form quotes and escapes it again.
  expect_texts<InstructionError>({
      {R"("GenericError")", "generic instruction error", "GenericError"},
      {R"("InvalidArgument")", "invalid program argument", "InvalidArgument"},
      {R"("InvalidInstructionData")", "invalid instruction data", "InvalidInstructionData"},
      {R"("InvalidAccountData")", "invalid account data for instruction", "InvalidAccountData"},
      {R"("AccountDataTooSmall")", "account data too small for instruction", "AccountDataTooSmall"},
      {R"("InsufficientFunds")", "insufficient funds for instruction", "InsufficientFunds"},
      {R"("IncorrectProgramId")", "incorrect program id for instruction", "IncorrectProgramId"},
      {R"("MissingRequiredSignature")", "missing required signature for instruction",
       "MissingRequiredSignature"},
      {R"("AccountAlreadyInitialized")", "instruction requires an uninitialized account",
       "AccountAlreadyInitialized"},
      {R"("UninitializedAccount")", "instruction requires an initialized account", "UninitializedAccount"},
      {R"("UnbalancedInstruction")", "sum of account balances before and after instruction do not match",
       "UnbalancedInstruction"},
      {R"("ModifiedProgramId")", "instruction illegally modified the program id of an account",
       "ModifiedProgramId"},
      {R"("ExternalAccountLamportSpend")", "instruction spent from the balance of an account it does not own",
       "ExternalAccountLamportSpend"},
      {R"("ExternalAccountDataModified")", "instruction modified data of an account it does not own",
       "ExternalAccountDataModified"},
      {R"("ReadonlyLamportChange")", "instruction changed the balance of a read-only account",
       "ReadonlyLamportChange"},
      {R"("ReadonlyDataModified")", "instruction modified data of a read-only account",
       "ReadonlyDataModified"},
      {R"("DuplicateAccountIndex")", "instruction contains duplicate accounts", "DuplicateAccountIndex"},
      {R"("ExecutableModified")", "instruction changed executable bit of an account", "ExecutableModified"},
      {R"("RentEpochModified")", "instruction modified rent epoch of an account", "RentEpochModified"},
      {R"("NotEnoughAccountKeys")", "insufficient account keys for instruction", "NotEnoughAccountKeys"},
      {R"("AccountDataSizeChanged")",
       "program other than the account's owner changed the size of the account data",
       "AccountDataSizeChanged"},
      {R"("AccountNotExecutable")", "instruction expected an executable account", "AccountNotExecutable"},
      {R"("AccountBorrowFailed")",
       "instruction tries to borrow reference for an account which is already borrowed",
       "AccountBorrowFailed"},
      {R"("AccountBorrowOutstanding")", "instruction left account with an outstanding borrowed reference",
       "AccountBorrowOutstanding"},
      {R"("DuplicateAccountOutOfSync")", "instruction modifications of multiply-passed account differ",
       "DuplicateAccountOutOfSync"},
      {R"({"Custom":0})", "custom program error: 0x0", "Custom(0)"},
      {R"({"Custom":6001})", "custom program error: 0x1771", "Custom(6001)"},
      {R"({"Custom":4294967295})", "custom program error: 0xffffffff", "Custom(4294967295)"},
      {R"("InvalidError")", "program returned invalid error code", "InvalidError"},
      {R"("ExecutableDataModified")", "instruction changed executable accounts data",
       "ExecutableDataModified"},
      {R"("ExecutableLamportChange")", "instruction changed the balance of an executable account",
       "ExecutableLamportChange"},
      {R"("ExecutableAccountNotRentExempt")", "executable accounts must be rent exempt",
       "ExecutableAccountNotRentExempt"},
      {R"("UnsupportedProgramId")", "Unsupported program id", "UnsupportedProgramId"},
      {R"("CallDepth")", "Cross-program invocation call depth too deep", "CallDepth"},
      {R"("MissingAccount")", "An account required by the instruction is missing", "MissingAccount"},
      {R"("ReentrancyNotAllowed")", "Cross-program invocation reentrancy not allowed for this instruction",
       "ReentrancyNotAllowed"},
      {R"("MaxSeedLengthExceeded")", "Length of the seed is too long for address generation",
       "MaxSeedLengthExceeded"},
      {R"("InvalidSeeds")", "Provided seeds do not result in a valid address", "InvalidSeeds"},
      {R"("InvalidRealloc")", "Failed to reallocate account data", "InvalidRealloc"},
      {R"("ComputationalBudgetExceeded")", "Computational budget exceeded", "ComputationalBudgetExceeded"},
      {R"("PrivilegeEscalation")", "Cross-program invocation with unauthorized signer or writable account",
       "PrivilegeEscalation"},
      {R"("ProgramEnvironmentSetupFailure")", "Failed to create program execution environment",
       "ProgramEnvironmentSetupFailure"},
      {R"("ProgramFailedToComplete")", "Program failed to complete", "ProgramFailedToComplete"},
      {R"("ProgramFailedToCompile")", "Program failed to compile", "ProgramFailedToCompile"},
      {R"("Immutable")", "Account is immutable", "Immutable"},
      {R"("IncorrectAuthority")", "Incorrect authority provided", "IncorrectAuthority"},
      {R"({"BorshIoError":"x \"y\""})", "Failed to serialize or deserialize account data: x \"y\"",
       R"(BorshIoError("x \"y\""))"},
      {R"("AccountNotRentExempt")", "An account does not have enough lamports to be rent-exempt",
       "AccountNotRentExempt"},
      {R"("InvalidAccountOwner")", "Invalid account owner", "InvalidAccountOwner"},
      {R"("ArithmeticOverflow")", "Program arithmetic overflowed", "ArithmeticOverflow"},
      {R"("UnsupportedSysvar")", "Unsupported sysvar", "UnsupportedSysvar"},
      {R"("IllegalOwner")", "Provided owner is not allowed", "IllegalOwner"},
      {R"("MaxAccountsDataAllocationsExceeded")",
       "Accounts data allocations exceeded the maximum allowed per transaction",
       "MaxAccountsDataAllocationsExceeded"},
      {R"("MaxAccountsExceeded")", "Max accounts exceeded", "MaxAccountsExceeded"},
      {R"("MaxInstructionTraceLengthExceeded")", "Max instruction trace length exceeded",
       "MaxInstructionTraceLengthExceeded"},
      {R"("BuiltinProgramsMustConsumeComputeUnits")", "Builtin programs must consume compute units",
       "BuiltinProgramsMustConsumeComputeUnits"},
  });
}

TEST(TransactionError, EveryKindReadsAndShows) {
  // The order is that of the names listed by the unknown variant error further down.
  // `InstructionError` holds a pair of instruction index and inner error, and both of its texts
  // are built from those of the inner error: for [2,{"Custom":6001}] the display is "Error
  // processing Instruction 2: " followed by "custom program error: 0x1771", and the debug form
  // nests Custom(6001). The three inner kinds tried are one without a payload, one with a number
  // and one with a text. An unknown key inside a struct payload, here `extra`, is ignored.
  // `ResanitizationNeeded` displays its own name.
  expect_texts<TransactionError>({
      {R"("AccountInUse")", "Account in use", "AccountInUse"},
      {R"("AccountLoadedTwice")", "Account loaded twice", "AccountLoadedTwice"},
      {R"("AccountNotFound")", "Attempt to debit an account but found no record of a prior credit.",
       "AccountNotFound"},
      {R"("ProgramAccountNotFound")", "Attempt to load a program that does not exist",
       "ProgramAccountNotFound"},
      {R"("InsufficientFundsForFee")", "Insufficient funds for fee", "InsufficientFundsForFee"},
      {R"("InvalidAccountForFee")", "This account may not be used to pay transaction fees",
       "InvalidAccountForFee"},
      {R"("AlreadyProcessed")", "This transaction has already been processed", "AlreadyProcessed"},
      {R"("BlockhashNotFound")", "Blockhash not found", "BlockhashNotFound"},
      {R"({"InstructionError":[2,{"Custom":6001}]})",
       "Error processing Instruction 2: custom program error: 0x1771", "InstructionError(2, Custom(6001))"},
      {R"({"InstructionError":[0,"InvalidArgument"]})",
       "Error processing Instruction 0: invalid program argument", "InstructionError(0, InvalidArgument)"},
      {R"({"InstructionError":[3,{"BorshIoError":"x"}]})",
       "Error processing Instruction 3: Failed to serialize or deserialize account data: x",
       R"(InstructionError(3, BorshIoError("x")))"},
      {R"("CallChainTooDeep")", "Loader call chain is too deep", "CallChainTooDeep"},
      {R"("MissingSignatureForFee")", "Transaction requires a fee but has no signature present",
       "MissingSignatureForFee"},
      {R"("InvalidAccountIndex")", "Transaction contains an invalid account reference",
       "InvalidAccountIndex"},
      {R"("SignatureFailure")", "Transaction did not pass signature verification", "SignatureFailure"},
      {R"("InvalidProgramForExecution")", "This program may not be used for executing instructions",
       "InvalidProgramForExecution"},
      {R"("SanitizeFailure")", "Transaction failed to sanitize accounts offsets correctly",
       "SanitizeFailure"},
      {R"("ClusterMaintenance")", "Transactions are currently disabled due to cluster maintenance",
       "ClusterMaintenance"},
      {R"("AccountBorrowOutstanding")",
       "Transaction processing left an account with an outstanding borrowed reference",
       "AccountBorrowOutstanding"},
      {R"("WouldExceedMaxBlockCostLimit")", "Transaction would exceed max Block Cost Limit",
       "WouldExceedMaxBlockCostLimit"},
      {R"("UnsupportedVersion")", "Transaction version is unsupported", "UnsupportedVersion"},
      {R"("InvalidWritableAccount")", "Transaction loads a writable account that cannot be written",
       "InvalidWritableAccount"},
      {R"("WouldExceedMaxAccountCostLimit")", "Transaction would exceed max account limit within the block",
       "WouldExceedMaxAccountCostLimit"},
      {R"("WouldExceedAccountDataBlockLimit")",
       "Transaction would exceed account data limit within the block", "WouldExceedAccountDataBlockLimit"},
      {R"("TooManyAccountLocks")", "Transaction locked too many accounts", "TooManyAccountLocks"},
      {R"("InvalidRentPayingAccount")",
       "Transaction leaves an account with a lower balance than rent-exempt minimum",
       "InvalidRentPayingAccount"},
      {R"("WouldExceedMaxVoteCostLimit")", "Transaction would exceed max Vote Cost Limit",
       "WouldExceedMaxVoteCostLimit"},
      {R"("WouldExceedAccountDataTotalLimit")", "Transaction would exceed total account data limit",
       "WouldExceedAccountDataTotalLimit"},
      {R"({"DuplicateInstruction":3})",
       "Transaction contains a duplicate instruction (3) that is not allowed", "DuplicateInstruction(3)"},
      {R"({"InsufficientFundsForRent":{"account_index":4,"extra":true}})",
       "Transaction results in an account (4) with insufficient funds for rent",
       "InsufficientFundsForRent { account_index: 4 }"},
      {R"("MaxLoadedAccountsDataSizeExceeded")", "Transaction exceeded max loaded accounts data size cap",
       "MaxLoadedAccountsDataSizeExceeded"},
      {R"("InvalidLoadedAccountsDataSizeLimit")",
       "LoadedAccountsDataSizeLimit set for transaction must be greater than 0.",
       "InvalidLoadedAccountsDataSizeLimit"},
      {R"("ResanitizationNeeded")", "ResanitizationNeeded", "ResanitizationNeeded"},
      {R"({"ProgramExecutionTemporarilyRestricted":{"account_index":9}})",
       "Execution of the program referenced by account at index 9 is temporarily restricted.",
       "ProgramExecutionTemporarilyRestricted { account_index: 9 }"},
      {R"("UnbalancedTransaction")", "Sum of account balances before and after transaction do not match",
       "UnbalancedTransaction"},
      {R"("ProgramCacheHitMaxLimit")", "Program cache hit max limit", "ProgramCacheHitMaxLimit"},
      {R"("InvalidOpenIdSignature")", "Invalid OpenID signature", "InvalidOpenIdSignature"},
      {R"("InvalidOpenIdZKSignature")", "Invalid OpenID ZK signature", "InvalidOpenIdZKSignature"},
      {R"("SessionKeyExpired")", "Signature session expired", "SessionKeyExpired"},
      {R"("UnsupportedProgramUpdateInBatchedTransaction")",
       "Transaction either changed program or allocated more data which is not allowed in batched "
       "transaction",
       "UnsupportedProgramUpdateInBatchedTransaction"},
  });
}

TEST(InstructionError, ReadErrors) {
  // A kind without a payload may also be written as a map with null. A kind that has one is
  // refused as a bare string, and the error then speaks of the variant's shape and not of the
  // missing value. For `Custom`, 4294967296 is one past the largest u32 and -1 is below its range;
  // both are refused, not wrapped. `BorshIoError` does not turn a number into a text.
  expect_outcomes<InstructionError>({
      {R"({"InvalidArgument":null})", "InvalidArgument"},
      {R"({"Custom":4294967296})", "error: invalid value: integer `4294967296`, expected u32"},
      {R"({"Custom":-1})", "error: invalid value: integer `-1`, expected u32"},
      {R"("Custom")", "error: invalid type: unit variant, expected newtype variant"},
      {R"({"BorshIoError":5})", "error: invalid type: integer `5`, expected a string"},
      {R"("BorshIoError")", "error: invalid type: unit variant, expected newtype variant"},
      {R"("custom")", unknown_custom.c_str()},
  });
}

// Covers the shapes a tag and its payload may take, and which error wins when a text is wrong in
// more than one way. The messages are compared whole, so changing the order of the checks in the
// reader shows up here even if the same texts are still refused.
TEST(TransactionError, ReadErrors) {
  // The pair of `InstructionError` is read from left to right and the first failure ends it,
  // before surplus elements are counted. So [256,"Nonsense"] reports 256 as too large for u8,
  // [1,"Nonsense",7] reports the unknown name, and only [1,"InvalidArgument",7], whose first two
  // elements read, gets as far as the length 3. An empty array is reported as null, and a single
  // element as length 1. A struct payload must be a map: [4] is refused, although blocks and their
  // entries do accept an array form. The outer map must have exactly one key, and tags are not
  // trimmed.
  expect_outcomes<TransactionError>({
      {R"({"AccountInUse":null})", "AccountInUse"},
      {R"({"AccountInUse":5})", "error: invalid type: integer `5`, expected unit"},
      {R"("InstructionError")", "error: invalid type: unit variant, expected tuple variant"},
      {R"({"InstructionError":{}})", "error: invalid type: map, expected tuple variant"},
      {R"({"InstructionError":[]})",
       "error: invalid type: null, expected tuple variant TransactionError::InstructionError"},
      {R"({"InstructionError":[1]})",
       "error: invalid length 1, expected tuple variant TransactionError::InstructionError with 2 elements"},
      {R"({"InstructionError":[1,"InvalidArgument",7]})",
       "error: invalid length 3, expected fewer elements in array"},
      {R"({"InstructionError":[256,"Nonsense"]})", "error: invalid value: integer `256`, expected u8"},
      {R"({"InstructionError":[1,"Nonsense",7]})", unknown_nonsense.c_str()},
      {R"("DuplicateInstruction")", "error: invalid type: unit variant, expected newtype variant"},
      {R"({"DuplicateInstruction":1.5})", "error: invalid type: floating point `1.5`, expected u8"},
      {R"("InsufficientFundsForRent")", "error: invalid type: unit variant, expected struct variant"},
      {R"({"InsufficientFundsForRent":{}})", "error: missing field `account_index`"},
      {R"({"InsufficientFundsForRent":[4]})", "error: invalid type: sequence, expected struct variant"},
      {R"({"ProgramExecutionTemporarilyRestricted":{"account_index":256}})",
       "error: invalid value: integer `256`, expected u8"},
      {"{}", "error: invalid value: map, expected map with a single key"},
      {R"({"AccountInUse":null,"AlreadyProcessed":null})",
       "error: invalid value: map, expected map with a single key"},
      {"null", "error: invalid type: null, expected string or map"},
      {"7", "error: invalid type: integer `7`, expected string or map"},
      {"[]", "error: invalid type: sequence, expected string or map"},
      {R"("accountInUse")",
       "error: unknown variant `accountInUse`, expected one of `AccountInUse`, `AccountLoadedTwice`, "
       "`AccountNotFound`, `ProgramAccountNotFound`, `InsufficientFundsForFee`, `InvalidAccountForFee`, "
       "`AlreadyProcessed`, `BlockhashNotFound`, `InstructionError`, `CallChainTooDeep`, "
       "`MissingSignatureForFee`, `InvalidAccountIndex`, `SignatureFailure`, `InvalidProgramForExecution`, "
       "`SanitizeFailure`, `ClusterMaintenance`, `AccountBorrowOutstanding`, `WouldExceedMaxBlockCostLimit`, "
       "`UnsupportedVersion`, `InvalidWritableAccount`, `WouldExceedMaxAccountCostLimit`, "
       "`WouldExceedAccountDataBlockLimit`, `TooManyAccountLocks`, `InvalidRentPayingAccount`, "
       "`WouldExceedMaxVoteCostLimit`, `WouldExceedAccountDataTotalLimit`, `DuplicateInstruction`, "
       "`InsufficientFundsForRent`, `MaxLoadedAccountsDataSizeExceeded`, "
       "`InvalidLoadedAccountsDataSizeLimit`, `ResanitizationNeeded`, "
       "`ProgramExecutionTemporarilyRestricted`, `UnbalancedTransaction`, `ProgramCacheHitMaxLimit`, "
       "`InvalidOpenIdSignature`, `InvalidOpenIdZKSignature`, `SessionKeyExpired`, "
       "`UnsupportedProgramUpdateInBatchedTransaction`"},
      {R"(" AccountInUse")",
       "error: unknown variant ` AccountInUse`, expected one of `AccountInUse`, `AccountLoadedTwice`, "
       "`AccountNotFound`, `ProgramAccountNotFound`, `InsufficientFundsForFee`, `InvalidAccountForFee`, "
       "`AlreadyProcessed`, `BlockhashNotFound`, `InstructionError`, `CallChainTooDeep`, "
       "`MissingSignatureForFee`, `InvalidAccountIndex`, `SignatureFailure`, `InvalidProgramForExecution`, "
       "`SanitizeFailure`, `ClusterMaintenance`, `AccountBorrowOutstanding`, `WouldExceedMaxBlockCostLimit`, "
       "`UnsupportedVersion`, `InvalidWritableAccount`, `WouldExceedMaxAccountCostLimit`, "
       "`WouldExceedAccountDataBlockLimit`, `TooManyAccountLocks`, `InvalidRentPayingAccount`, "
       "`WouldExceedMaxVoteCostLimit`, `WouldExceedAccountDataTotalLimit`, `DuplicateInstruction`, "
       "`InsufficientFundsForRent`, `MaxLoadedAccountsDataSizeExceeded`, "
       "`InvalidLoadedAccountsDataSizeLimit`, `ResanitizationNeeded`, "
       "`ProgramExecutionTemporarilyRestricted`, `UnbalancedTransaction`, `ProgramCacheHitMaxLimit`, "
       "`InvalidOpenIdSignature`, `InvalidOpenIdZKSignature`, `SessionKeyExpired`, "
       "`UnsupportedProgramUpdateInBatchedTransaction`"},
  });
}

// Signer errors are built here in code and not read from JSON, so no document or storage is
// needed. The display text of a wrapping kind stays general, such as "transaction error", and the
// detail is reached through the chain of causes, which is why both are checked together.
TEST(SignerError, TextsAndCauses) {
  using K = SignerError::Kind;
  // Owns its error and the list of causes, and views the two expected texts, which are literals
  // below.
  struct Case {
    SignerError error;
    std::string_view display;
    std::string_view debug;
    // Messages of the chain from the nearest cause outward. The error's own message is not part of
    // it, and the list is empty for an error without a cause.
    std::vector<std::string> causes;
  };
  // The payload has to match the kind: {} for kinds without one, a string, or a nested error. A
  // default TransactionError is `AccountInUse`, as its debug text shows. In the nested case, index
  // 1 and code 16 give "Instruction 1" and 0x10. Kinds with a string differ in display: `Custom`,
  // `Connection` and `InvalidInput` put a prefix before it, while `Protocol` and `UserCancel` show
  // it alone, so that only the debug form tells those two apart. The tab in "a\tb" stays a real
  // tab in the display and is escaped in the debug text.
  const std::vector<Case> cases{
      {{K::KeypairPubkeyMismatch, {}}, "keypair-pubkey mismatch", "KeypairPubkeyMismatch", {}},
      {{K::NotEnoughSigners, {}}, "not enough signers", "NotEnoughSigners", {}},
      {{K::TransactionError, TransactionError{}},
       "transaction error",
       "TransactionError(AccountInUse)",
       {"Account in use"}},
      {{K::TransactionError,
        TransactionError{TransactionError::Kind::InstructionError,
                         std::tuple{std::uint8_t{1}, InstructionError{InstructionError::Kind::Custom, 16u}}}},
       "transaction error",
       "TransactionError(InstructionError(1, Custom(16)))",
       {"Error processing Instruction 1: custom program error: 0x10"}},
      {{K::Custom, std::string("x")}, "custom error: x", R"(Custom("x"))", {}},
      {{K::PresignerError, PresignerError::VerificationFailure},
       "presigner error",
       "PresignerError(VerificationFailure)",
       {"pre-generated signature cannot verify data"}},
      {{K::Connection, std::string("down")}, "connection error: down", R"(Connection("down"))", {}},
      {{K::InvalidInput, std::string("a\tb")}, "invalid input: a\tb", R"(InvalidInput("a\tb"))", {}},
      {{K::NoDeviceFound, {}}, "no device found", "NoDeviceFound", {}},
      {{K::Protocol, std::string("x")}, "x", R"(Protocol("x"))", {}},
      {{K::UserCancel, std::string("x")}, "x", R"(UserCancel("x"))", {}},
      {{K::TooManySigners, {}}, "too many signers", "TooManySigners", {}},
  };
  // Only EXPECT checks are used in the loop, so one wrong case does not hide the results of those
  // after it.
  for (const auto& c : cases) {
    EXPECT_EQ(to_string(c.error), c.display);
    EXPECT_EQ(debug::format(c.error), c.debug);
    std::vector<std::string> causes;
    // Starts at the cause of the error, not at the error, and asks each link for its own cause
    // until there is none. The transaction error that holds an instruction error still gives one
    // link: the inner error's text is already part of its message, and it is not listed again as a
    // cause.
    for (auto link = ErrorLink::of(c.error).cause(); link; link = link->cause())
      causes.push_back(link->message());
    // Compares whole lists, so a link too many fails just as a missing one does. The debug text is
    // added because display texts repeat between cases.
    EXPECT_EQ(causes, c.causes) << c.debug;
  }
  // The same value that is a cause when wrapped in a signer error ends the chain when it is the
  // starting point.
  EXPECT_FALSE(ErrorLink::of(PresignerError::VerificationFailure).cause());
}

}  // namespace
}  // namespace korbal::sdk

/*
 * Runs JSON-RPC calls through sender_ and turns replies into typed values. Simple calls go through
 * send_raw and send<T>. getBlock uses send_block, which may hand back a block already read, and
 * getProgramAccounts takes the raw body and reads it in a compute job. Most failures are tagged
 * with their request here, because the layers below leave it unset; account lookups instead report
 * theirs without one.
 */
#include "korbal_rpc_client/nonblocking/rpc_client.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <type_traits>

#include <boost/json/array.hpp>

#include "compute_job.hpp"
#include "korbal_base/log.hpp"
#include "korbal_base/url.hpp"
#include "korbal_rpc_client/http_sender.hpp"
#include "korbal_sdk/block_read.hpp"
#include "korbal_sdk/debug.hpp"
#include "korbal_sdk/json/read.hpp"
#include "program_accounts_reply.hpp"
#include "reply.hpp"

namespace korbal_rpc_client::nonblocking {

namespace asio = boost::asio;
namespace json = boost::json;
using korbal::sdk::Account;
using korbal::sdk::Pubkey;
using korbal_rpc_client_api::CommitmentConfig;
using korbal_rpc_client_api::RpcAccountInfoConfig;
using korbal_rpc_client_api::RpcError;
using korbal_rpc_client_api::RpcMethod;
using korbal_rpc_client_api::RpcRequest;
using korbal_rpc_client_api::client_error::Error;
using korbal_rpc_client_api::client_error::ErrorKind;

// Delegates to the factory below, so a client made from a URL alone has the sender's default
// timeout and Finalized as its default commitment.
RpcClient::RpcClient(std::string url)
    : RpcClient(new_with_timeout_and_commitment(std::move(url), HttpSender::default_timeout,
                                                CommitmentConfig{korbal::sdk::CommitmentLevel::Finalized})) {}

RpcClient RpcClient::new_with_timeout_and_commitment(std::string url, std::chrono::milliseconds timeout,
                                                     CommitmentConfig commitment) {
  auto sender = std::make_unique<HttpSender>(HttpSender::new_with_timeout(std::move(url), timeout));
  return RpcClient(std::move(sender), commitment);
}

asio::awaitable<ClientResult<json::value>> RpcClient::send_raw(RpcRequest request, json::value params) const {
  // Params of another shape are a mistake in the calling code, not a failed call, so the process
  // stops before anything is sent.
  if (!params.is_array() && !params.is_null()) {
    std::fprintf(stderr, "RpcClient::send: params must be an array or null\n");
    std::abort();
  }
  auto sent = co_await sender_->send(request, std::move(params));
  // A success passes through untouched; a failure gains the request, which callers use to tell
  // which call went wrong.
  if (!sent) sent.error().request = request;
  co_return sent;
}

Error RpcClient::json_error(RpcRequest request, std::string message) {
  return Error{request, ErrorKind{ErrorKind::Json{{std::move(message)}}}};
}

// Sends the request and reads the result as T. A transport or server error is passed on as it
// came, while a result that does not fit T becomes a Json error. For json::value the reading step
// is compiled out, so a null result reaches the caller as null.
template <class T>
asio::awaitable<ClientResult<T>> RpcClient::send(RpcRequest request, json::value params) const {
  auto sent = co_await send_raw(request, std::move(params));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  if constexpr (std::is_same_v<T, json::value>) {
    co_return std::move(*sent);
  } else {
    auto read = korbal::sdk::json::read_as<T>(korbal::sdk::json::Node(*sent));
    if (!read) co_return std::unexpected(json_error(request, std::move(read.error().message)));
    co_return std::move(*read);
  }
}

// The template's body is visible only in this source file, so each result type used elsewhere
// needs an instantiation here. A new T without one fails at link time.
template asio::awaitable<ClientResult<json::value>> RpcClient::send(RpcRequest, json::value) const;
template asio::awaitable<ClientResult<std::uint64_t>> RpcClient::send(RpcRequest, json::value) const;
template asio::awaitable<ClientResult<std::vector<std::uint64_t>>> RpcClient::send(RpcRequest,
                                                                                   json::value) const;

asio::awaitable<ClientResult<std::uint64_t>> RpcClient::get_slot() const {
  // Not a coroutine itself: it hands on the other method's awaitable, with the default commitment
  // already copied into the argument.
  return get_slot_with_commitment(default_commitment_);
}

asio::awaitable<ClientResult<std::uint64_t>> RpcClient::get_slot_with_commitment(
    CommitmentConfig commitment) const {
  json::value params = json::array{std::move(commitment.serialize().raw())};
  co_return co_await send<std::uint64_t>(RpcMethod::GetSlot, std::move(params));
}

asio::awaitable<ClientResult<std::vector<std::uint64_t>>> RpcClient::get_blocks_with_limit(
    std::uint64_t start_slot, std::size_t limit) const {
  // Params are positional: start_slot 100 and limit 5 are sent as [100,5].
  json::value params = json::array{start_slot, static_cast<std::uint64_t>(limit)};
  co_return co_await send<std::vector<std::uint64_t>>(RpcMethod::GetBlocksWithLimit, std::move(params));
}

namespace {

// The request is optional here because the account lookup reports its failures without one.
Error rpc_error(std::optional<RpcRequest> request, RpcError::ForUser e) {
  return Error{request, ErrorKind{ErrorKind::RpcError{RpcError{std::move(e)}}}};
}

Error parse_error(RpcRequest request, std::string expected) {
  return Error{request, ErrorKind{ErrorKind::RpcError{RpcError{RpcError::ParseError{std::move(expected)}}}}};
}

}  // namespace

// Fetches one block. The admission, if there is one, is handed to the sender, which decides how
// long it is held; this method does not look at it.
asio::awaitable<ClientResult<korbal::sdk::UiConfirmedBlock>> RpcClient::get_block_with_config(
    std::uint64_t slot, korbal_rpc_client_api::RpcBlockConfig config,
    std::optional<BlockFetchAdmission> admission) const {
  json::value params = json::array{slot, std::move(config.serialize().raw())};
  auto op = sender_->send_block(RpcMethod::GetBlock, std::move(params), std::move(admission));
  auto sent = co_await std::move(op);
  if (!sent) {
    sent.error().request = RpcMethod::GetBlock;
    co_return std::unexpected(std::move(sent.error()));
  }
  // A sender may have read the block from the body itself, and then nothing is left to do.
  // Otherwise the result is a JSON tree, and read_block_tree makes the block from it.
  if (auto* block = std::get_if<korbal::sdk::UiConfirmedBlock>(&*sent)) co_return std::move(*block);
  auto read = korbal::sdk::read_block_tree(korbal::sdk::json::Node(std::get<json::value>(*sent)));
  if (!read) co_return std::unexpected(json_error(RpcMethod::GetBlock, std::move(read.error().message)));
  co_return std::move(*read);
}

asio::awaitable<ClientResult<korbal_rpc_client_api::Response<std::optional<Account>>>>
RpcClient::get_account_with_commitment(Pubkey pubkey, CommitmentConfig commitment,
                                       korbal::sdk::ReplyAccountDecoder decoder) const {
  // Accounts are asked for as Base64Zstd, and the commitment is the only option passed on; the two
  // options left empty are not set for the caller.
  RpcAccountInfoConfig config{korbal::sdk::UiAccountEncoding::Base64Zstd, std::nullopt, commitment,
                              std::nullopt};
  co_return co_await get_account_with_config(pubkey, std::move(config), std::move(decoder));
}

namespace {

// The reply of getAccountInfo for `key` read and decoded.
ClientResult<korbal_rpc_client_api::Response<std::optional<Account>>> account_reply(
    const std::string& key, ClientResult<json::value> sent, korbal::sdk::ReplyAccountDecoder& decoder) {
  static const auto log = korbal::log::target("korbal_rpc_client::nonblocking::rpc_client");
  // Any failed call, a timeout as much as a server error, becomes an AccountNotFound error with
  // the cause's text at its end. The cause's own kind is not kept, so callers cannot branch on it.
  if (!sent)
    return std::unexpected(
        rpc_error(std::nullopt, {"AccountNotFound: pubkey=" + key + ": " + sent.error().text()}));
  // This is a null in place of the whole response. A response whose `value` is null is handled
  // further down and is no error.
  if (sent->is_null()) return std::unexpected(rpc_error(std::nullopt, {"AccountNotFound: pubkey=" + key}));

  using Read = korbal_rpc_client_api::Response<std::optional<korbal::sdk::UiAccount>>;
  auto read = korbal::sdk::json::read_as<Read>(korbal::sdk::json::Node(*sent));
  if (!read) return std::unexpected(Error{std::nullopt, ErrorKind{ErrorKind::Json{{read.error().message}}}});
  // The level is tested first because debug::format would otherwise build the account's text on
  // every call, even with tracing off.
  if (log->should_log(spdlog::level::trace))
    log->trace("Response account {} {}", key, korbal::sdk::debug::format(read->value));

  // The context is kept even when there is no account: a missing account is a success with an
  // empty value. The value is also empty when the decoder returns nothing.
  korbal_rpc_client_api::Response<std::optional<Account>> out{std::move(read->context), std::nullopt};
  if (read->value) out.value = decoder.decode(*read->value);
  return out;
}

}  // namespace

asio::awaitable<ClientResult<korbal_rpc_client_api::Response<std::optional<Account>>>>
RpcClient::get_account_with_config(Pubkey pubkey, RpcAccountInfoConfig config,
                                   korbal::sdk::ReplyAccountDecoder decoder) const {
  // Made once, for the params, the trace line and the error texts.
  std::string key = pubkey.to_string();
  json::value params = json::array{json::string(key), std::move(config.serialize().raw())};
  const auto start = std::chrono::steady_clock::now();
  // Asked for as a plain JSON value so that account_reply can tell a null reply from one that does
  // not fit the type.
  auto sent = co_await send<json::value>(RpcMethod::GetAccountInfo, std::move(params));
  // Beside the reply's own timing lines, for the pipeline's timeline.
  static const auto log = korbal::log::target("korbal_rpc_client::http_sender");
  // Logged for failed calls too. The time covers the request and the parsing of its reply, but not
  // the decoding of the account, which comes after.
  log->trace("getAccountInfo of {} answered in {} us", key,
             std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start)
                 .count());
  co_return account_reply(key, std::move(sent), decoder);
}

asio::awaitable<ClientResult<std::vector<std::pair<Pubkey, Account>>>>
RpcClient::get_program_accounts_with_config(Pubkey program_id,
                                            korbal_rpc_client_api::RpcProgramAccountsConfig config) const {
  // The in-place call does all the work, with its default size limit and decoder. Only the form of
  // the answer differs: pairs instead of ProgramAccounts.
  auto op = get_program_accounts_in_place(program_id, std::move(config));
  auto accounts = co_await std::move(op);
  if (!accounts) co_return std::unexpected(std::move(accounts.error()));
  co_return accounts->to_pairs();
}

namespace {

// Uses the same "Pubkey" and "Account from rpc" texts as parse_keyed_accounts, so a bad entry is
// reported alike whichever way the reply was read. Keep the two in step.
Error in_place_failure(detail::ProgramAccountsFailure failure) {
  using detail::ProgramAccountsFailure;
  switch (failure) {
    case ProgramAccountsFailure::Pubkey:
      return parse_error(RpcMethod::GetProgramAccounts, "Pubkey");
    case ProgramAccountsFailure::Account:
      return parse_error(RpcMethod::GetProgramAccounts, "Account from rpc");
    case ProgramAccountsFailure::NotKeyedAccounts:
      break;
  }
  // What the reader of either reply form says of a value that fits neither.
  auto unread = korbal::sdk::json::no_untagged_match(
      korbal::sdk::Describe<korbal_rpc_client_api::RpcProgramAccountsResult>::untagged);
  return Error{RpcRequest(RpcMethod::GetProgramAccounts),
               ErrorKind{ErrorKind::Json{{std::move(unread.error().message)}}}};
}

}  // namespace

asio::awaitable<ClientResult<ProgramAccounts>> RpcClient::get_program_accounts_in_place(
    Pubkey program_id, korbal_rpc_client_api::RpcProgramAccountsConfig config,
    std::optional<std::size_t> max_body_bytes, korbal::sdk::ReplyAccountDecoder decoder) const {
  // Only an unset commitment is filled in; the caller's own choice stands. It must happen before
  // the config is serialized on the next line.
  if (!config.account_config.commitment) config.account_config.commitment = default_commitment_;
  json::value params = json::array{json::string(program_id.to_string()), std::move(config.serialize().raw())};
  auto op = sender_->send_for_buffer(RpcMethod::GetProgramAccounts, std::move(params), max_body_bytes);
  auto body = co_await std::move(op);
  // Only failures to get a body show up here. An error object sent by the server is still inside
  // the body and is found by the job.
  if (!body) {
    body.error().request = RpcMethod::GetProgramAccounts;
    co_return std::unexpected(std::move(body.error()));
  }
  // Reading a reply of many accounts takes long: a compute job, off the runtime's I/O threads.
  auto job = detail::run_compute_job(
      ProgramAccountsRead{std::move(*body), korbal::redact_url(sender_->url()), std::move(decoder)});
  co_return co_await std::move(job);
}

// The in-place reader gives one of three answers: accounts, a failure, or nothing when the body is
// not of its form. Only the last goes on to the general way; a failure is final and is not tried
// again.
ClientResult<ProgramAccounts> RpcClient::ProgramAccountsRead::operator()() {
  if (auto read = detail::read_program_accounts_in_place(body, decoder)) {
    if (!*read) return std::unexpected(in_place_failure(read->error()));
    return std::move(**read);
  }

  // Any other body the general way: the error object of a failed call, the context form, or text
  // that is not JSON.
  auto sent = detail::read_reply(body.view(), redacted_url);
  // Frees the raw body before the accounts are built, so that both are not in memory together. It
  // must stay after read_reply, which reads through a view of these bytes, and it means the job
  // can run only once.
  body = korbal::sdk::ByteBuffer();
  if (!sent) {
    // read_reply does not know which call it serves.
    sent.error().request = RpcMethod::GetProgramAccounts;
    return std::unexpected(std::move(sent.error()));
  }
  auto read = korbal::sdk::json::read_as<korbal_rpc_client_api::RpcProgramAccountsResult>(
      korbal::sdk::json::Node(*sent));
  if (!read) return std::unexpected(json_error(RpcMethod::GetProgramAccounts, read.error().message));
  auto pairs = parse_keyed_accounts(read->value(), RpcMethod::GetProgramAccounts, decoder);
  if (!pairs) return std::unexpected(std::move(pairs.error()));
  return ProgramAccounts::from_pairs(*pairs);
}

// Turns each keyed account into a pair, keeping the reply's order and any repeated keys; an empty
// list gives an empty result. The first bad entry fails the whole call and drops the pairs made so
// far. Keys are checked first, so an entry with a bad key and a bad account is reported as
// "Pubkey".
ClientResult<std::vector<std::pair<Pubkey, Account>>> parse_keyed_accounts(
    const std::vector<korbal_rpc_client_api::RpcKeyedAccount>& accounts, RpcRequest request,
    korbal::sdk::ReplyAccountDecoder decoder) {
  std::vector<std::pair<Pubkey, Account>> out;
  out.reserve(accounts.size());
  for (const auto& keyed : accounts) {
    auto key = Pubkey::from_str(keyed.pubkey);
    if (!key) return std::unexpected(parse_error(request, "Pubkey"));
    auto account = decoder.decode(keyed.account);
    if (!account) return std::unexpected(parse_error(request, "Account from rpc"));
    out.emplace_back(*key, std::move(*account));
  }
  return out;
}

}  // namespace korbal_rpc_client::nonblocking

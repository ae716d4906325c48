/*
 * Turns a client error into display text, a debug form, a list of causes and a general
 * korbal::Error. ErrorKind visits its variant and lets the wrapped error describe itself, adding a
 * prefix where the kind needs one. Error puts the request in front for the debug form and builds
 * its cause list from the kind's text followed by the kind's own causes; into_error() then nests
 * that list into a chain.
 */
#include "korbal_rpc_client_api/client_error.hpp"

#include <fmt/format.h>

#include "debug_text.hpp"

namespace korbal_rpc_client_api::client_error {
namespace {

std::string io_debug(const std::error_code& e) {
  return fmt::format("Os {{ code: {}, category: {}, message: {} }}", e.value(),
                     detail::debug_quoted(e.category().name()), detail::debug_quoted(e.message()));
}

}  // namespace

std::string ErrorKind::text() const {
  return std::visit(detail::Overloaded{
                        [](const Io& k) { return k.error.message(); },
                        [](const Http& k) { return k.error.text(); },
                        [](const Middleware& k) { return "Middleware: " + k.error.message(); },
                        [](const RpcError& k) { return k.error.text(); },
                        [](const Json& k) { return k.error.message; },
                        [](const SigningError& k) { return korbal::sdk::to_string(k.error); },
                        [](const TransactionError& k) { return korbal::sdk::to_string(k.error); },
                        [](const Custom& k) { return "Custom: " + k.text; },
                    },
                    value);
}

std::string ErrorKind::debug() const {
  return std::visit(
      detail::Overloaded{
          [](const Io& k) { return "Io(" + io_debug(k.error) + ")"; },
          [](const Http& k) { return "Http(" + k.error.debug() + ")"; },
          [](const Middleware& k) { return "Middleware(" + k.error.debug() + ")"; },
          [](const RpcError& k) { return "RpcError(" + k.error.debug() + ")"; },
          [](const Json& k) { return "Json(" + detail::debug_quoted(k.error.message) + ")"; },
          [](const SigningError& k) { return "SigningError(" + korbal::sdk::debug::format(k.error) + ")"; },
          [](const TransactionError& k) {
            return "TransactionError(" + korbal::sdk::debug::format(k.error) + ")";
          },
          [](const Custom& k) { return "Custom(" + detail::debug_quoted(k.text) + ")"; },
      },
      value);
}

// Only Http and SigningError contribute here; the other kinds give an empty list.
std::vector<std::string> ErrorKind::causes() const {
  std::vector<std::string> out;
  if (const auto* http = std::get_if<Http>(&value); http && http->error.cause())
    out.push_back(*http->error.cause());
  // Follows the links from the signing error downwards, outermost cause first, until there is no
  // further one.
  if (const auto* signing = std::get_if<SigningError>(&value))
    for (auto link = error_cause(signing->error); link; link = link->cause()) out.push_back(link->message());
  return out;
}

std::string Error::debug() const {
  return fmt::format("Error {{ request: {}, kind: {} }}",
                     request ? "Some(" + request->debug() + ")" : std::string("None"), kind.debug());
}

std::vector<std::string> Error::causes() const {
  // Starting with the kind's text means the list is never empty, which into_error() relies on when
  // it takes the last element.
  std::vector<std::string> out{kind.text()};
  for (auto& c : kind.causes()) out.push_back(std::move(c));
  return out;
}

korbal::Error Error::into_error() const {
  auto chain = causes();
  // Built from the inside out, because each korbal::Error takes its cause on construction. For
  // causes {A, B} it starts with B, wraps it in A, then wraps that in text(); the last element is
  // skipped in the loop as it is already the core.
  korbal::Error error(chain.back());
  for (auto it = chain.rbegin() + 1; it != chain.rend(); ++it) error = korbal::Error(*it, std::move(error));
  return korbal::Error(text(), std::move(error));
}

}  // namespace korbal_rpc_client_api::client_error

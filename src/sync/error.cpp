/*
 * Gives each SyncError kind its fixed message, the HTTP status where there is one, and the cause
 * of a store failure. It picks the case with std::visit over a set of lambdas.
 */
#include "sync/error.h"

namespace larkspindle::sync {

namespace {
// Joins the lambdas into one callable, so std::visit calls the one that matches the kind held. The
// deduction guide below lets it be built from the lambdas alone.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;
}  // namespace

std::optional<std::uint16_t> SyncError::status() const {
  if (const auto* s = std::get_if<Status>(&value)) return s->status;
  return std::nullopt;
}

std::string SyncError::message() const {
  // Every alternative of the variant needs a lambda here, or std::visit does not compile.
  return std::visit(
      Overload{
          [](const Db& e) { return e.error.message(); },
          [](const SignedOut&) { return std::string("signed out: the session is no longer valid"); },
          [](const WrongCode&) { return std::string("that code is wrong or has expired"); },
          [](const KeyRefused&) { return std::string("Orrinbay didn't accept this key"); },
          [](const NoKeyHere&) { return std::string("no Orrinbay key is saved on this device"); },
          [](const Status& e) { return "the sync service answered " + std::to_string(e.status) + ": " + e.body; },
          [](const Http& e) { return "couldn't reach the sync service: " + e.text; },
          [](const Json& e) { return "unexpected answer from the sync service: " + e.text; },
      },
      value);
}

std::optional<std::string> SyncError::source() const {
  // The HTTP client's and the JSON reader's texts are already in the message.
  if (const auto* e = std::get_if<Db>(&value)) return e->error.source();
  return std::nullopt;
}

}  // namespace larkspindle::sync

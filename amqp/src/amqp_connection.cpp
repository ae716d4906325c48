/*
 * Turns a declaration or a publish into a job for the shared connection pool and waits for its
 * outcome. Each operation is wrapped in a lambda that runs later on a pooled connection's thread,
 * where the session settles the job; the awaiting task then resumes with the result. Copies of an
 * AmqpConnection use the same pool.
 */
#include "korbal_amqp/amqp_connection.hpp"

#include "amqp_connection_pool.hpp"
#include "korbal_base/available_cpus.hpp"

namespace korbal::common {

AmqpConnection::AmqpConnection(std::string exchange_name, std::string second_name,
                               std::shared_ptr<amqp_detail::AmqpConnectionPool> pool)
    : exchange_name_(std::move(exchange_name)),
      second_name_(std::move(second_name)),
      pool_(std::move(pool)) {}

Result<AmqpConnection> AmqpConnection::create(std::optional<std::string> exchange_name,
                                              std::optional<std::string> second_name, std::string url,
                                              AmqpConnectionSettings settings) {
  // With 4 CPUs available, a max_size of 0 gives up to 8 connections.
  std::size_t max_size = settings.max_size != 0 ? settings.max_size : 2 * available_cpus();
  std::shared_ptr<amqp_detail::AmqpConnectionPool> pool;
  try {
    pool = std::make_shared<amqp_detail::AmqpConnectionPool>(std::move(url), max_size, settings);
  } catch (const std::exception& e) {
    return fail(std::string("could not build the AMQP connection pool: ") + e.what());
  }
  return AmqpConnection(std::move(exchange_name).value_or(""), std::move(second_name).value_or(""),
                        std::move(pool));
}

boost::asio::awaitable<Result<void>> AmqpConnection::create_exchange(std::string kind,
                                                                     FieldTable arguments) const {
  auto work = [this, &kind, &arguments](amqp_detail::AmqpSession& session,
                                        std::shared_ptr<amqp_detail::AmqpJob> job) {
    auto declared = session.declare_exchange(exchange_name_, kind, arguments);
    // The declaration has its answer by now, so the job is settled at once. Routed is a mere
    // placeholder: jobs carry a Result<Delivery>, and the caller's side below keeps only success
    // or error.
    session.settle(std::move(job), declared ? Result<Delivery>(Delivery::Routed)
                                            : std::unexpected(std::move(declared.error())));
  };
  auto declared = co_await pool_->run(std::move(work));
  if (!declared) co_return std::unexpected(std::move(declared.error()));
  co_return Result<void>{};
}

boost::asio::awaitable<Result<Delivery>> AmqpConnection::publish_message(
    std::string_view routing_key, std::string_view body, const BasicProperties& properties) const {
  // The exchange name is copied (a short text): the operation may still wait in the queue when
  // this copy of the connection is gone.
  auto work = [exchange = exchange_name_, routing_key, body, &properties](
                  amqp_detail::AmqpSession& session, std::shared_ptr<amqp_detail::AmqpJob> job) {
    // Returns while the message is still in flight: the session keeps the job and settles it when
    // the confirm arrives, so the thread can go on with the next one.
    session.publish(exchange, routing_key, body, properties, std::move(job));
  };
  co_return co_await pool_->run(std::move(work));
}

std::size_t AmqpConnection::pool_connections() const {
  return pool_->connections();
}

}  // namespace korbal::common

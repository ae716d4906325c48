// korbal-amqp-tap: a listener on the events exchange for the demo and the benchmarks. Declares
// the exchange as the service does (durable fanout), binds a queue and writes each message body
// received as one line (with --timestamps yes, after the time it was received, in milliseconds
// since the Unix epoch, and a tab). Prints "bound to exchange NAME" on standard error once it listens, and
// "received N messages" when SIGTERM or SIGINT ends it.
//
//   korbal-amqp-tap --amqp-url amqp://guest:guest@127.0.0.1:5672/%2f --exchange korbal.events
//                   [--output FILE] [--timestamps yes]
//                   [--queue NAME [--queue-type classic|quorum] [--declare-only yes]]
//
// Without --queue the queue is an exclusive one of its own, gone with the tap. With --queue it is
// a durable queue of that name and type (classic by default), kept after the tap ends, so that
// what a broker keeps across a restart can be counted: --declare-only declares and binds it and
// ends at once, and a later tap on the same name drains it.

#include <amqp.h>
#include <amqp_tcp_socket.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

volatile std::sig_atomic_t stop_requested = 0;

void on_stop(int) {
  stop_requested = 1;
}

int usage() {
  std::fprintf(
      stderr,
      "usage: korbal-amqp-tap --amqp-url amqp://USER:PASS@HOST:PORT/VHOST --exchange NAME [--output FILE]\n"
      "                       [--timestamps yes]\n"
      "                       [--queue NAME [--queue-type classic|quorum] [--declare-only yes]]\n");
  return 2;
}

bool failed(amqp_rpc_reply_t reply, const char* what) {
  if (reply.reply_type == AMQP_RESPONSE_NORMAL) return false;
  if (reply.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION)
    std::fprintf(stderr, "korbal-amqp-tap: %s: %s\n", what, amqp_error_string2(reply.library_error));
  else
    std::fprintf(stderr, "korbal-amqp-tap: %s: refused by the broker\n", what);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string url, exchange, output, queue, queue_type = "classic";
  bool declare_only = false;
  bool timestamps = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view flag = argv[i];
    if (flag == "--amqp-url")
      url = argv[i + 1];
    else if (flag == "--exchange")
      exchange = argv[i + 1];
    else if (flag == "--output")
      output = argv[i + 1];
    else if (flag == "--queue")
      queue = argv[i + 1];
    else if (flag == "--queue-type")
      queue_type = argv[i + 1];
    else if (flag == "--declare-only")
      declare_only = std::string_view(argv[i + 1]) == "yes";
    else if (flag == "--timestamps")
      timestamps = std::string_view(argv[i + 1]) == "yes";
    else
      return usage();
  }
  if (argc % 2 == 0 || url.empty() || exchange.empty()) return usage();
  if (queue_type != "classic" && queue_type != "quorum") return usage();
  if ((declare_only || queue_type != "classic") && queue.empty()) return usage();

  amqp_connection_info info;
  std::vector<char> url_text(url.begin(), url.end());
  url_text.push_back('\0');
  if (amqp_parse_url(url_text.data(), &info) != AMQP_STATUS_OK || info.ssl) {
    std::fprintf(stderr, "korbal-amqp-tap: not a plain amqp:// URL\n");
    return 2;
  }
  std::FILE* out = stdout;
  if (!output.empty() && (out = std::fopen(output.c_str(), "w")) == nullptr) {
    std::fprintf(stderr, "korbal-amqp-tap: cannot open %s: %s\n", output.c_str(), std::strerror(errno));
    return 1;
  }
  std::signal(SIGTERM, on_stop);
  std::signal(SIGINT, on_stop);

  amqp_connection_state_t conn = amqp_new_connection();
  amqp_socket_t* socket = amqp_tcp_socket_new(conn);
  // The address is printed without the user and password of the URL.
  if (socket == nullptr || amqp_socket_open(socket, info.host, info.port) != AMQP_STATUS_OK) {
    std::fprintf(stderr, "korbal-amqp-tap: cannot connect to %s:%d\n", info.host, info.port);
    return 1;
  }
  if (failed(amqp_login(conn, info.vhost, 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, info.user, info.password),
             "login"))
    return 1;
  amqp_channel_open(conn, 1);
  if (failed(amqp_get_rpc_reply(conn), "channel")) return 1;
  amqp_exchange_declare(conn, 1, amqp_cstring_bytes(exchange.c_str()), amqp_cstring_bytes("fanout"), 0, 1, 0,
                        0, amqp_empty_table);
  if (failed(amqp_get_rpc_reply(conn), "exchange declare")) return 1;
  amqp_table_entry_t quorum{amqp_cstring_bytes("x-queue-type"), {}};
  quorum.value.kind = AMQP_FIELD_KIND_UTF8;
  quorum.value.value.bytes = amqp_cstring_bytes("quorum");
  const amqp_table_t arguments = queue_type == "quorum" ? amqp_table_t{1, &quorum} : amqp_empty_table;
  const bool named = !queue.empty();
  amqp_queue_declare_ok_t* declared =
      amqp_queue_declare(conn, 1, named ? amqp_cstring_bytes(queue.c_str()) : amqp_empty_bytes, 0,
                         /*durable=*/named, /*exclusive=*/!named, /*auto_delete=*/!named, arguments);
  if (failed(amqp_get_rpc_reply(conn), "queue declare")) return 1;
  amqp_bytes_t queue_name = amqp_bytes_malloc_dup(declared->queue);
  amqp_queue_bind(conn, 1, queue_name, amqp_cstring_bytes(exchange.c_str()), amqp_empty_bytes,
                  amqp_empty_table);
  if (failed(amqp_get_rpc_reply(conn), "queue bind")) return 1;
  if (declare_only) {
    std::fprintf(stderr, "bound to exchange %s\n", exchange.c_str());
    amqp_bytes_free(queue_name);
    amqp_connection_close(conn, AMQP_REPLY_SUCCESS);
    amqp_destroy_connection(conn);
    return 0;
  }
  amqp_basic_consume(conn, 1, queue_name, amqp_empty_bytes, 0, 1, 1, amqp_empty_table);
  if (failed(amqp_get_rpc_reply(conn), "consume")) return 1;
  std::fprintf(stderr, "bound to exchange %s\n", exchange.c_str());

  unsigned long long received = 0;
  int status = 0;
  while (!stop_requested) {
    amqp_maybe_release_buffers(conn);
    amqp_envelope_t envelope;
    timeval wait{0, 200'000};
    amqp_rpc_reply_t reply = amqp_consume_message(conn, &envelope, &wait, 0);
    if (reply.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION && reply.library_error == AMQP_STATUS_TIMEOUT)
      continue;
    if (reply.reply_type != AMQP_RESPONSE_NORMAL) {
      if (!stop_requested) {
        failed(reply, "consume");
        status = 1;
      }
      break;
    }
    if (timestamps) {
      const auto now = std::chrono::system_clock::now().time_since_epoch();
      std::fprintf(
          out, "%lld\t",
          static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count()));
    }
    std::fwrite(envelope.message.body.bytes, 1, envelope.message.body.len, out);
    std::fputc('\n', out);
    std::fflush(out);
    ++received;
    amqp_destroy_envelope(&envelope);
  }
  std::fprintf(stderr, "received %llu messages\n", received);
  amqp_bytes_free(queue_name);
  amqp_connection_close(conn, AMQP_REPLY_SUCCESS);
  amqp_destroy_connection(conn);
  if (out != stdout) std::fclose(out);
  return status;
}

/*
 * Runs a local HTTPS server whose replies, including slow, cut, endless or altered ones, are
 * scripted per path, and records what clients asked for. TestPki makes a CA and a server
 * certificate as PEM files, which State loads into the server. Each GET goes to State::Answer on a
 * server thread: it records the request, copies the routed Reply and sends it whole or piece by
 * piece. Tests set routes and read the records from their own threads, so both sides share State
 * under its mutex. PieceGate lets a test hold a body at a chosen piece.
 */
#include "tests/support/https_server.h"

#include <httplib.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <mutex>
#include <thread>

namespace updater::testing {

namespace {

struct FreeKey {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct FreeCert {
  void operator()(X509* cert) const { X509_free(cert); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, FreeKey>;
using CertPtr = std::unique_ptr<X509, FreeCert>;

// Test set-up cannot go on without its certificates.
void Require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "test PKI: %s failed\n", what);
    std::abort();
  }
}

// Whether both halves of `cert`'s P-256 ECDSA signature are 32 bytes long.
bool FullWidthSignature(const X509* cert) {
  const ASN1_BIT_STRING* signature = nullptr;
  // The signature still belongs to the certificate and must not be freed here.
  X509_get0_signature(&signature, nullptr, cert);
  const unsigned char* der = signature->data;
  ECDSA_SIG* parsed = d2i_ECDSA_SIG(nullptr, &der, signature->length);
  Require(parsed != nullptr, "reading an ECDSA signature");
  // BN_num_bytes leaves out leading zero bytes, so a value whose top byte is 0 counts as 31 at
  // most and fails the test.
  const bool full = BN_num_bytes(ECDSA_SIG_get0_r(parsed)) == 32 && BN_num_bytes(ECDSA_SIG_get0_s(parsed)) == 32;
  ECDSA_SIG_free(parsed);
  return full;
}

// The context supplies the certificates that values such as "hash" and "keyid:always" are worked
// out from, so the subject's public key must be set before this is called. X509_add_ext stores a
// copy, which is why the extension is freed here.
void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  Require(extension != nullptr && X509_add_ext(cert, extension, -1) == 1, "certificate extension");
  X509_EXTENSION_free(extension);
}

// A certificate for `key` named `common_name`, signed by `issuer_key`:
// self-signed, a CA valid from an hour ago for a day, when `issuer` is null;
// else a server certificate as `server` says.
CertPtr MakeCertificate(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key, long serial,
                        const ServerCertificate& server = {}) {
  CertPtr cert(X509_new());
  Require(cert != nullptr, "X509_new");
  // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // The CA keeps the default validity even when a test asks for an expired server certificate, so
  // only the server certificate is out of date.
  const ServerCertificate validity = issuer != nullptr ? server : ServerCertificate{};
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), static_cast<long>(validity.valid_from.count()));
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(validity.valid_until.count()));
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  // When self-signed, the certificate is its own issuer, so its subject name has to be filled in
  // before it is copied as the issuer name.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  AddExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (issuer == nullptr) {
    AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    AddExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    AddExtension(cert.get(), signer, NID_subject_alt_name, server.names.c_str());
  }
  // Wine's certificate check (CertGetCertificateChain, and so the Windows
  // updater under Wine) finds a signature whose r or s is shorter than 32
  // bytes not valid (error mask 0x8), every time: about 1 signature in 128.
  // OpenSSL accepts it. ECDSA signing draws a new nonce each time, so sign
  // again until both halves are full width.
  do {
    // Signing comes after every field and extension is set, because the signature covers them all.
    Require(X509_sign(cert.get(), issuer_key, EVP_sha256()) > 0, "X509_sign");
  } while (!FullWidthSignature(cert.get()));
  return cert;
}

template <typename Write>
void WritePem(const std::filesystem::path& path, Write write) {
  FILE* file = std::fopen(path.c_str(), "w");
  Require(file != nullptr, "opening a PEM file");
  Require(write(file) == 1, "writing a PEM file");
  // Buffered output may fail to reach the disk only at the close, so its result is checked too.
  Require(std::fclose(file) == 0, "closing a PEM file");
}

std::string Lower(std::string text) {
  // The unsigned char parameter matters: tolower is undefined for negative values other than EOF.
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

TestPki::TestPki(const ServerCertificate& server) {
  ca_bundle_ = dir_.path() / "ca.pem";
  certificate_ = dir_.path() / "server.pem";
  private_key_ = dir_.path() / "server.key";

  // The CA's private key is never written out and is freed when the constructor ends, so nothing
  // more can be signed by this CA.
  KeyPtr ca_key(EVP_EC_gen("P-256"));
  KeyPtr server_key(EVP_EC_gen("P-256"));
  Require(ca_key != nullptr && server_key != nullptr, "EC key generation");
  CertPtr ca = MakeCertificate(ca_key.get(), "updater test CA", nullptr, ca_key.get(), 1);
  CertPtr server_cert = MakeCertificate(server_key.get(), "127.0.0.1", ca.get(), ca_key.get(), 2, server);

  WritePem(ca_bundle_, [&](FILE* file) { return PEM_write_X509(file, ca.get()); });
  WritePem(certificate_, [&](FILE* file) { return PEM_write_X509(file, server_cert.get()); });
  WritePem(private_key_, [&](FILE* file) {
    // No cipher is given, so the key file is unencrypted and loads without a passphrase.
    return PEM_write_PrivateKey(file, server_key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
}

const TestPki& TestPki::Shared() {
  // Made on first use and then shared, which saves generating keys and signing again for each
  // server.
  static const TestPki pki;
  return pki;
}

struct HttpsServer::State {
  explicit State(const TestPki& pki) : pki(pki), server(pki.certificate().c_str(), pki.private_key().c_str()) {}

  // Waits `duration`, or less when the server stops; false once it stops.
  bool Sleep(std::chrono::milliseconds duration) {
    std::unique_lock lock(mutex);
    // The predicate is checked before waiting, so a call made after stopping began returns false
    // at once; a timeout without a stop gives true.
    return !stopped.wait_for(lock, duration, [&] { return stopping; });
  }

  void Answer(const httplib::Request& request, httplib::Response& response);

  void CountSent(const std::string& path, std::size_t bytes) {
    // The mutex is not recursive, so callers must not hold it.
    std::lock_guard lock(mutex);
    sent[path] += static_cast<std::int64_t>(bytes);
  }

  const TestPki& pki;
  httplib::SSLServer server;
  std::string address;
  int port = 0;
  std::thread thread;

  // Guards the fields below it; those above are set up before the server thread starts.
  mutable std::mutex mutex;
  std::condition_variable stopped;
  bool stopping = false;
  std::map<std::string, Reply, std::less<>> routes;
  std::map<std::string, int, std::less<>> counts;
  std::map<std::string, std::vector<std::string>, std::less<>> ranges;
  std::map<std::string, std::int64_t, std::less<>> sent;
  std::vector<std::string> last_headers;
  std::set<int> connections;  // by the client's port
};

void HttpsServer::State::Answer(const httplib::Request& request, httplib::Response& response) {
  Reply reply;
  {
    std::lock_guard lock(mutex);
    // Counted before the route is looked up, so a request answered with 404 shows in the records
    // too. A request without a Range header adds an empty string to ranges.
    ++counts[request.path];
    ranges[request.path].push_back(request.get_header_value("Range"));
    connections.insert(request.remote_port);
    last_headers.clear();
    for (const auto& [name, value] : request.headers) {
      // The server library files the peer's addresses among the headers.
      if (!name.starts_with("REMOTE_") && !name.starts_with("LOCAL_")) last_headers.push_back(Lower(name));
    }
    std::ranges::sort(last_headers);
    const auto route = routes.find(request.path);
    if (route == routes.end()) {
      response.status = 404;
      return;
    }
    // Copied so that delays and sending run without the lock, and a later Route call cannot change
    // a reply under way.
    reply = route->second;
  }
  // The explicit copy is finished before the assignment, because the source is reached through the
  // very object being overwritten.
  if (reply.range_reply && request.has_header("Range")) reply = Reply(*reply.range_reply);
  if (reply.delay.count() > 0 && !Sleep(reply.delay)) return;

  // The reply says how a range is answered: the library must not cut the
  // body on its own (it would, whatever the status).
  const_cast<httplib::Request&>(request).ranges.clear();
  if (const std::string range = request.get_header_value("Range"); reply.ranges && range.starts_with("bytes=")) {
    const std::size_t dash = range.find('-');
    // For "bytes=100-199" the dash is at index 9, so the three characters from index 6 give 100
    // and the rest after the dash gives 199.
    const std::size_t from = std::stoull(range.substr(6, dash - 6));
    // An open range such as "bytes=100-" on a 1000-byte body keeps last at 999, and a larger end
    // is brought down to it. With an empty body this wraps round, but the check of from below then
    // fails.
    std::size_t last = reply.body.size() - 1;
    if (dash != std::string::npos && dash + 1 < range.size()) {
      last = std::min(last, static_cast<std::size_t>(std::stoull(range.substr(dash + 1))));
    }
    // A range that does not fit the body is not refused: the reply goes out whole with its own
    // status.
    if (from < reply.body.size() && from <= last) {
      std::string content_range =
          "bytes " + std::to_string(from) + "-" + std::to_string(last) + "/" + std::to_string(reply.body.size());
      reply.status = 206;
      const std::size_t cut = reply.body.size() - 1 - last;
      reply.body = reply.body.substr(from, last + 1 - from);
      // Takes off what was cut at both ends, so a declared length misses the body by as much as
      // before. With a 1000-byte body declared as 1500 and range 100-199, cut is 800 and 1500 -
      // 900 leaves 600 for 100 bytes, still 500 too many.
      if (reply.declared_length) *reply.declared_length -= static_cast<std::int64_t>(from + cut);
      // Runs after the cut and before the header is stored, so a change it makes to either still
      // reaches the client.
      if (reply.tamper_range) reply.tamper_range(from, reply.body, content_range);
      reply.headers.emplace_back("Content-Range", std::move(content_range));
    }
  }

  response.status = reply.status;
  for (const auto& [name, value] : reply.headers) response.set_header(name, value);
  const std::string type = "application/octet-stream";
  if (!reply.declared_length && !reply.chunked && !reply.endless && reply.piece == 0) {
    response.set_content(reply.body, type);
    // Counts the body when it is handed to the library, not as it is written, unlike the piecewise
    // path below.
    CountSent(request.path, reply.body.size());
    return;
  }

  // Sends the next piece of the body from `offset`, then zeros while
  // `endless`; false cuts the connection: the client left, the server stops,
  // or a declared length runs past the body.
  auto send = [this, reply, path = request.path](std::size_t offset, httplib::DataSink& sink) {
    if (reply.pause.count() > 0 && !Sleep(reply.pause)) return false;
    if (reply.before_piece) reply.before_piece();
    if (offset < reply.body.size()) {
      const std::size_t rest = reply.body.size() - offset;
      // A 10-byte body with piece 4 goes out as 4, 4 and 2 bytes, at offsets 0, 4 and 8; piece 0
      // sends all the rest at once.
      const std::size_t piece = reply.piece == 0 ? rest : std::min(reply.piece, rest);
      if (!sink.write(reply.body.data() + offset, piece)) return false;
      CountSent(path, piece);
      return true;
    }
    if (reply.endless) {
      const std::string zeros(reply.piece == 0 ? 65536 : reply.piece, '\0');
      // These filler zeros are left out of CountSent, so BytesSent covers only the scripted body.
      return sink.write(zeros.data(), zeros.size());
    }
    return false;
  };
  if (reply.declared_length) {
    response.set_content_provider(
        static_cast<std::size_t>(*reply.declared_length), type,
        [send](std::size_t offset, std::size_t, httplib::DataSink& sink) { return send(offset, sink); });
  } else {
    response.set_chunked_content_provider(
        type, [send, size = reply.body.size(), endless = reply.endless](std::size_t offset, httplib::DataSink& sink) {
          if (offset >= size && !endless) {
            // Ends the chunked stream properly, so the client sees a complete body; returning
            // false here would look like a broken connection.
            sink.done();
            return true;
          }
          return send(offset, sink);
        });
  }
}

// Shared with the hooks, which the server may still hold after the gate is gone.
struct PieceGate::State {
  // Counted from 1: the hook call with this number is the one that waits.
  const int piece;
  std::atomic<int> pieces = 0;
  std::atomic<bool> open = false;
};

PieceGate::PieceGate(int piece) : state_(std::make_shared<State>(piece)) {}

std::function<void()> PieceGate::Hook() const {
  return [state = state_] {
    // The atomic increment gives each call its own number, so just one call blocks, even when
    // several connections share the hook. If the gate is already open, wait returns at once.
    if (++state->pieces == state->piece) state->open.wait(false);
  };
}

void PieceGate::Open() {
  // Stored before the notify, or a woken waiter would still see false and go back to sleep.
  state_->open = true;
  state_->open.notify_all();
}

HttpsServer::HttpsServer(std::string address, const TestPki& pki) : state_(std::make_unique<State>(pki)) {
  state_->address = std::move(address);
  Require(state_->server.is_valid(), "HTTPS server set-up");
  state_->server.set_tcp_nodelay(true);  // small pieces of a slow body go out when written
  // As a production server: a client may send many requests over one connection.
  state_->server.set_keep_alive_max_count(1000);
  // Handlers capture the State pointer, which stays the same for as long as the server runs. The
  // route is registered and the port bound before the thread starts, so the first client finds
  // both ready.
  state_->server.Get(".*", [state = state_.get()](const httplib::Request& request, httplib::Response& response) {
    state->Answer(request, response);
  });
  state_->port = state_->server.bind_to_any_port(state_->address);
  Require(state_->port > 0, "binding the HTTPS server");
  state_->thread = std::thread([state = state_.get()] { state->server.listen_after_bind(); });
  // stop() does nothing to a server whose loop has not begun yet.
  while (!state_->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

HttpsServer::~HttpsServer() {
  {
    // Set under the mutex, so a handler between its check and its wait cannot miss the change.
    // Sleepers are then woken so that join need not sit out their delays, and the join must finish
    // before State is destroyed. A hook blocked in a closed PieceGate is not woken here: open the
    // gate first.
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->stopped.notify_all();
  state_->server.stop();
  state_->thread.join();
}

int HttpsServer::port() const { return state_->port; }

const std::filesystem::path& HttpsServer::ca_bundle() const { return state_->pki.ca_bundle(); }

std::string HttpsServer::origin() const { return "https://" + state_->address + ":" + std::to_string(state_->port); }

std::string HttpsServer::url(std::string_view path) const { return origin() + std::string(path); }

void HttpsServer::Route(const std::string& path, Reply reply) {
  std::lock_guard lock(state_->mutex);
  // Replaces an earlier reply for the same path, so a test can change the answer between requests.
  state_->routes.insert_or_assign(path, std::move(reply));
}

int HttpsServer::Requests(std::string_view path) const {
  std::lock_guard lock(state_->mutex);
  // Uses find, not the index operator, so asking about a path never requested gives 0 without
  // adding an entry.
  const auto count = state_->counts.find(path);
  return count == state_->counts.end() ? 0 : count->second;
}

int HttpsServer::Requests() const {
  std::lock_guard lock(state_->mutex);
  int total = 0;
  for (const auto& [path, count] : state_->counts) total += count;
  return total;
}

std::vector<std::string> HttpsServer::Ranges(std::string_view path) const {
  std::lock_guard lock(state_->mutex);
  const auto found = state_->ranges.find(path);
  return found == state_->ranges.end() ? std::vector<std::string>{} : found->second;
}

std::int64_t HttpsServer::BytesSent(std::string_view path) const {
  std::lock_guard lock(state_->mutex);
  const auto found = state_->sent.find(path);
  return found == state_->sent.end() ? 0 : found->second;
}

int HttpsServer::Connections() const {
  std::lock_guard lock(state_->mutex);
  // Requests sent over one kept-alive connection come from the same client port and count once.
  return static_cast<int>(state_->connections.size());
}

std::vector<std::string> HttpsServer::LastHeaderNames() const {
  std::lock_guard lock(state_->mutex);
  // Returns a copy made under the lock, since the next request clears and refills the list.
  return state_->last_headers;
}

}  // namespace updater::testing

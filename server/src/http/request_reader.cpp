/*
 * Turns bytes that arrive in pieces into whole HTTP requests, one after another on a connection,
 * within limits on header, body and buffered bytes. Feed appends to `pending`; Next runs the Beast
 * parser over the part not yet parsed and reports that it needs more, has the header, has the
 * whole request, or refuses it. Take hands out the finished request and restarts the parser,
 * leaving bytes of a following request in place. A refusal keeps its status in `refusal_`, and
 * Next then repeats kRefused.
 */
#include "http/request_reader.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/url/parse.hpp>
#include <optional>
#include <stdexcept>

namespace http {
namespace {

namespace bhttp = boost::beast::http;
using boost::system::error_code;

// Room in the buffer beyond the header limit: the start of a pipelined
// request, a chunk-size line, trailers.
constexpr size_t kBufferSlack = size_t{8} << 10;
// What one parsed field costs beside its name and value: its node in the
// parser's list and set, and the allocator's own bookkeeping.
constexpr size_t kFieldOverhead = 96;

bool IsOws(char c) {
  return c == ' ' || c == '\t';
}

// The codings of every Transfer-Encoding field, in order, end in "chunked"
// and each is a token (no folded line, no stray byte).
bool EndsInChunked(const bhttp::request_parser<bhttp::string_body>::value_type& h) {
  // Stays empty when no coding was listed, and then the final comparison fails. "gzip, chunked"
  // passes; "chunked, gzip" does not, as the chunks would no longer mark the end of the body.
  std::string_view last;
  for (const auto& field : h) {
    if (field.name() != bhttp::field::transfer_encoding) continue;
    std::string_view value = field.value();
    size_t start = 0;
    for (;;) {
      size_t comma = value.find(',', start);
      std::string_view item = value.substr(
          start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
      while (!item.empty() && IsOws(item.front())) item.remove_prefix(1);
      while (!item.empty() && IsOws(item.back())) item.remove_suffix(1);
      if (!item.empty()) {
        if (!ValidHeaderName(item)) return false;  // a token, as a header name is
        last = item;
      }
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  return boost::beast::iequals(last, "chunked");
}

int RefusalFor(const error_code& ec, bool headerDone) {
  if (ec == bhttp::error::body_limit) return 413;
  if (ec == bhttp::error::header_limit) return 431;
  // The same parser error means an oversized header before the header is done, and a malformed
  // body after it.
  if (ec == bhttp::error::buffer_overflow) return headerDone ? 400 : 431;
  return 400;
}

}  // namespace

// Fills only the path and the raw query, and leaves `r` alone on failure. For "/a%20b?x=%31" the
// path becomes "/a b" while the query stays "x=%31".
bool ParseTarget(std::string_view target, Request& r) {
  if (target == "*") {
    r.path = "*";
    return true;
  }
  auto parsed = target.starts_with('/') ? boost::urls::parse_origin_form(target)
                                        : boost::urls::parse_absolute_uri(target);
  if (!parsed) return false;
  r.path = parsed->path();
  if (r.path.empty()) r.path = "/";
  r.rawQuery = std::string(parsed->encoded_query());
  return true;
}

struct RequestReader::Impl {
  using Parser = bhttp::request_parser<bhttp::string_body>;

  Impl(size_t maxHeader, size_t maxBody)
      : headerLimit(static_cast<uint32_t>(maxHeader)),
        bodyLimit(maxBody),
        maxBuffered(maxHeader + kBufferSlack) {
    Restart();
  }

  // A Beast parser serves one message, so each request gets a new one and the limits must be set
  // again. `pending` and `offset` are left alone because they may hold the start of the next
  // request.
  void Restart() {
    parser.emplace();
    parser->header_limit(headerLimit);
    parser->body_limit(bodyLimit);
    started = false;
    headerReported = false;
    complete = false;
    fieldBytes = 0;
    headerBytes = 0;
  }

  // The view points into `pending` and is invalid once that string changes.
  std::string_view Unparsed() const { return std::string_view(pending).substr(offset); }

  const uint32_t headerLimit;
  const size_t bodyLimit;
  const size_t maxBuffered;
  std::optional<Parser> parser;
  std::string pending;  // fed bytes; those before `offset` are parsed
  size_t offset = 0;
  bool started = false;
  // Makes Next report kHeaderDone once per request.
  bool headerReported = false;
  bool complete = false;
  size_t fieldBytes = 0;   // the estimate for the parsed header
  size_t headerBytes = 0;  // of the header, parsed so far
};

RequestReader::RequestReader(size_t maxHeaderBytes, size_t maxBodyBytes)
    : impl_(std::make_unique<Impl>(maxHeaderBytes, maxBodyBytes)) {}

RequestReader::~RequestReader() = default;

bool RequestReader::Feed(std::string_view data) {
  Impl& m = *impl_;
  // Parsed bytes go first, so only unparsed ones count against the limit. With a header limit of
  // 8192 that is 16384 bytes; a caller must let Next consume a long body between feeds.
  if (m.offset > 0) {
    m.pending.erase(0, m.offset);
    m.offset = 0;
  }
  if (m.pending.size() + data.size() > m.maxBuffered) {
    refusal_ = m.parser->is_header_done() ? 400 : 431;
    return false;
  }
  m.pending.append(data);
  return true;
}

RequestReader::Event RequestReader::Next() {
  Impl& m = *impl_;
  if (refusal_) return Event::kRefused;
  if (m.complete) return Event::kComplete;
  if (!m.started) {
    // Blank lines before the request line are skipped (RFC 9112 §2.2).
    std::string_view rest = m.Unparsed();
    size_t skip = 0;
    while (skip < rest.size() && (rest[skip] == '\r' || rest[skip] == '\n')) ++skip;
    m.offset += skip;
    if (skip == rest.size()) return Event::kNeedMore;
    m.started = true;
  }
  try {
    for (;;) {
      // Tested before parsing on, so the caller sees the header before the body is read, even if
      // both came together or there is no body.
      if (m.parser->is_header_done() && !m.headerReported) {
        m.headerReported = true;
        const auto& h = m.parser->get();
        const size_t hosts = h.count(bhttp::field::host);
        const bool hasTe = h.count(bhttp::field::transfer_encoding) > 0;
        // HTTP/1.1 needs exactly one Host, HTTP/1.0 at most one. Transfer-Encoding is refused in
        // HTTP/1.0, beside Content-Length, or unless chunked comes last, since the end of the body
        // would then be ambiguous.
        if ((h.version() >= 11 ? hosts != 1 : hosts > 1) ||
            (hasTe && (h.version() < 11 || h.count(bhttp::field::content_length) > 0 ||
                       !m.parser->chunked() || !EndsInChunked(h)))) {
          refusal_ = 400;
          return Event::kRefused;
        }
        for (const auto& field : h) {
          m.fieldBytes += kFieldOverhead + field.name_string().size() + field.value().size();
        }
        return Event::kHeaderDone;
      }
      if (m.parser->is_done()) {
        m.complete = true;
        return Event::kComplete;
      }
      std::string_view rest = m.Unparsed();
      if (rest.empty()) return Event::kNeedMore;
      error_code ec;
      const bool inHeader = !m.parser->is_header_done();
      const size_t used = m.parser->put(boost::asio::buffer(rest.data(), rest.size()), ec);
      m.offset += used;
      // The parser applies its header limit to what one call sees; the
      // header may come in many.
      if (inHeader) {
        m.headerBytes += used;
        // Waiting bytes count while the header is unfinished, so an endless header is refused
        // early: with a limit of 1000, 900 parsed and 200 waiting is too much. Once it is done,
        // the rest belongs to the body or the next request.
        const size_t seen = m.headerBytes + (m.parser->is_header_done() ? 0 : m.Unparsed().size());
        if (seen > m.headerLimit) {
          refusal_ = 431;
          return Event::kRefused;
        }
      }
      // Not a failure: the unparsed bytes stay in `pending` until more arrive. The limit check has
      // to come before this return, or a header that never ends would skip it.
      if (ec == bhttp::error::need_more) return Event::kNeedMore;
      if (ec) {
        refusal_ = RefusalFor(ec, m.parser->is_header_done());
        return Event::kRefused;
      }
      // Without progress another round would spin forever. The exceptions are a finished request
      // and a header not yet reported, which the next round turns into events.
      if (used == 0 && !m.parser->is_done() && (m.headerReported || !m.parser->is_header_done())) {
        return Event::kNeedMore;
      }
    }
  } catch (const std::length_error&) {
    refusal_ = 431;  // a field longer than the parser can hold
  } catch (const std::exception&) {
    refusal_ = 400;
  }
  return Event::kRefused;
}

// Call it after Next returned kComplete; this is not checked here. Path and raw query stay empty,
// as ParseTarget fills them.
Request RequestReader::Take(const std::string& remoteAddr) {
  Impl& m = *impl_;
  auto req = m.parser->release();
  Request r;
  r.method = std::string(req.method_string());
  r.target = std::string(req.target());
  r.proto = req.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
  for (const auto& field : req) {
    // Add, not Set, so repeated fields all survive in their order.
    r.headers.Add(std::string(field.name_string()), std::string(field.value()));
  }
  r.body = std::move(req.body());
  r.remoteAddr = remoteAddr;
  m.Restart();
  return r;
}

unsigned RequestReader::Version() const noexcept {
  const auto& p = *impl_->parser;
  // Until the header is parsed the version is unknown and 11, meaning HTTP/1.1, stands in.
  return p.is_header_done() ? p.get().version() : 11;
}

bool RequestReader::KeepAlive() const noexcept {
  return impl_->parser->is_header_done() && impl_->parser->keep_alive();
}

bool RequestReader::ExpectsContinue() const noexcept {
  const auto& p = *impl_->parser;
  // A request already complete has no body left to wait for, so no interim reply is due.
  return p.is_header_done() && !p.is_done() && p.get().version() >= 11 &&
         boost::beast::iequals(p.get()[bhttp::field::expect], "100-continue");
}

size_t RequestReader::DeclaredBodyBytes() const noexcept {
  const auto& p = *impl_->parser;
  if (!p.is_header_done()) return 0;
  auto length = p.content_length();
  // Zero also for a chunked body, whose length is not declared.
  return length ? static_cast<size_t>(*length) : 0;
}

bool RequestReader::Started() const noexcept {
  return impl_->started;
}

bool RequestReader::HeaderDone() const noexcept {
  return impl_->parser->is_header_done();
}

size_t RequestReader::HeldBytes() const noexcept {
  const Impl& m = *impl_;
  size_t body = 0;
  if (m.parser->is_header_done()) body = m.parser->get().body().capacity();
  // Capacities rather than sizes, because unused room in the strings occupies memory too.
  return m.pending.capacity() + m.fieldBytes + body;
}

size_t RequestReader::Buffered() const noexcept {
  return impl_->pending.size() - impl_->offset;
}

// Gives back spare memory but keeps the unparsed bytes, unlike Release, which drops them.
void RequestReader::ShrinkBuffer() {
  Impl& m = *impl_;
  m.pending.erase(0, m.offset);
  m.offset = 0;
  m.pending.shrink_to_fit();
}

void RequestReader::Release() {
  Impl& m = *impl_;
  m.Restart();
  // Swapping with an empty string frees the storage, where clear() would usually keep the
  // capacity.
  std::string().swap(m.pending);
  m.offset = 0;
}

}  // namespace http

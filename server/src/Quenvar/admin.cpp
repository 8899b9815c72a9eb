/*
 * Answers monitoring requests by reading the daemon's state anew on each one. The route lambdas
 * share one heap copy of the sources, and the returned handler holds the router, so both stay
 * alive as long as that handler does. Requests reach the lambdas through the router by path.
 */
#include "Quenvar/admin.h"

#include <utility>

#include "http/serve_mux.h"

namespace quenvar {

namespace {

void Reply(http::ResponseWriter& w, int status, const std::string& line) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(status);
  w.Write(line + "\n");
}

}  // namespace

http::Handler NewAdminHandler(AdminSources src) {
  auto s = std::make_shared<AdminSources>(std::move(src));
  auto mux = std::make_shared<http::ServeMux>();
  mux->Handle("/healthz", [s](http::ResponseWriter& w, const http::Request&) {
    // The first failing check gives the reason, so the store is not probed while the listener is
    // down.
    if (!s->listenerUp || !s->listenerUp()) return Reply(w, 503, "relay listener not up");
    if (!s->store) return Reply(w, 503, "store not open");
    if (base::Error err = s->store->Probe()) return Reply(w, 503, "store: " + err.Message());
    Reply(w, 200, "ok");
  });
  mux->Handle("/readyz", [s](http::ResponseWriter& w, const http::Request&) {
    bool removed = s->removed && s->removed();
    bool ready = s->ready && s->ready();
    if (ready && !removed) return Reply(w, 200, "ready");
    // Reached when removed even if ready is set; with no relay to ask, the text is
    // kWaitingForStake.
    Reply(w, 503, s->relay ? s->relay->WaitingReason(removed) : kWaitingForStake);
  });
  mux->Handle("/metrics", [s](http::ResponseWriter& w, const http::Request&) {
    w.Header().Set("Content-Type", std::string(metrics::kContentType));
    w.Header().Set("Cache-Control", "no-store");
    w.WriteHeader(200);
    w.Write(s->registry ? s->registry->Expose() : std::string());
  });
  return [mux](http::ResponseWriter& w, const http::Request& r) { mux->ServeHTTP(w, r); };
}

}  // namespace quenvar

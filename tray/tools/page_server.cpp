// Serves the window page over loopback HTTP for the browser tests, with the bytes and headers of
// app::serve_page. The test drives it through requests under /__test/:
//   POST /__test/view   {lang, now, status, links: [...], facts, agent, logging_on,
//                        autostart_off, tray_hidden, settings, update, state_dir}  -> the View
//                        the tray would build; agent is {running, written_at} (Unix seconds),
//                        running when left out, written_at the files' age once the agent has
//                        gone or no longer rewrites them; state_dir is "read-only" or "full"
//                        when the state directory takes no writes (facts: {kind, run, start,
//                        account, by_itself} or {kind, text})
//   POST /__test/boot   {lang, view, extra}              -> prepares the page ("extra" markup is
//                                                           put before </body>)
//   POST /__test/strings {lang}                          -> the tray's "strings" message
//   POST /__test/script  message                         -> the tray's delivery script
// Every other request is answered as the page's scheme handler answers it. The chosen port is
// printed on standard output; the program ends when its standard input closes. The one argument
// is how many seconds a connection may wait for a request (60 without it).

#include <httplib.h>

#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "tray/src/app/page.hpp"
#include "tray/src/ipc/outgoing.hpp"
#include "tray/src/view/view.hpp"

namespace {

using namespace zodazador;
using Json = nlohmann::json;

app::Lang lang_of(const Json& j) {
  const std::string tag = j.value("lang", "en");
  for (app::Lang l : app::kLangs) {
    if (app::lang_tag(l) == tag) return l;
  }
  return app::Lang::En;
}

model::ServiceFacts facts_of(const Json& j) {
  using F = model::ServiceFacts;
  const std::string kind = j.value("kind", "running");
  if (kind == "missing") return F{F::Missing{j.value("removed", false)}};
  if (kind == "failed") return F{F::QueryFailed{j.value("text", "access denied")}};
  if (kind == "unsupported") return F{F::Unsupported{}};
  const std::string run = j.value("run", "running"), start = j.value("start", "auto");
  using platform::service::ServiceState;
  using platform::service::StartType;
  ServiceState r = run == "stopped"   ? ServiceState::Stopped
                   : run == "pending" ? ServiceState::Starting
                   : run == "paused"  ? ServiceState::Paused
                                      : ServiceState::Running;
  StartType s = start == "manual"     ? StartType::OnDemand
                : start == "disabled" ? StartType::Disabled
                : start == "delayed"  ? StartType::DelayedAutomatic
                                      : StartType::Automatic;
  return F{F::Installed{j.value("account", "zodazador"), r, s, j.value("by_itself", true),
                        j.value("cannot_start", "")}};
}

Json build_view(const Json& req) {
  model::Model m;
  // The agent that writes the files, as its record beside them tells.
  const Json agent = req.value("agent", Json::object());
  auto with_agent = [&](model::StatusSnapshot s) {
    s.agent_running = agent.value("running", true);
    s.written_at = agent.value("written_at", uint64_t{0});
    return s;
  };
  m.status = with_agent(model::parse_status(req.value("status", Json::object()).dump()));
  for (const Json& l : req.value("links", Json::array())) {
    m.links.push_back(with_agent(model::parse_status(l.dump())));
  }
  m.facts = facts_of(req.value("facts", Json::object()));
  m.state_dir_read_only = req.value("state_dir", "") == "read-only";
  m.state_dir_full = req.value("state_dir", "") == "full";
  m.logging_on = req.value("logging_on", false);
  m.autostart_off = req.value("autostart_off", false);
  m.tray_hidden = req.value("tray_hidden", false);
  if (req.contains("available")) m.update_settings.available = req["available"].get<std::string>();
  m.update_settings.enabled = req.value("updates_on", true);
  std::vector<view::AdapterAddress> adapters{
      {"Ethernet", 0xC0A80114, 0xFFFFFF00},  // 192.168.1.20/24
      {"Wi-Fi", 0x0A000005, 0xFF000000},     // 10.0.0.5/8
  };
  setenv("COMPUTERNAME", "DESK-7", 1);
  return view::view_to_value(
      view::build(m, lang_of(req), req.value("now", uint64_t{1772366400}), adapters));
}

}  // namespace

int main(int argc, char** argv) {
  httplib::Server server;
  std::mutex mutex;
  std::string prepared = app::prepare_page(app::Lang::En, Json::object());

  server.Post("/__test/view", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(build_view(Json::parse(req.body)).dump(), "application/json");
  });
  server.Post("/__test/boot", [&](const httplib::Request& req, httplib::Response& res) {
    Json j = Json::parse(req.body);
    std::string page = app::prepare_page(lang_of(j), j.value("view", Json::object()));
    const std::string extra = j.value("extra", "");
    if (!extra.empty()) page = app::replace_all(page, "</body>", extra + "</body>");
    std::lock_guard lock(mutex);
    prepared = std::move(page);
    res.set_content("{}", "application/json");
  });
  server.Post("/__test/strings", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(ipc::out::strings(lang_of(Json::parse(req.body))).dump(), "application/json");
  });
  server.Post("/__test/script", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(ipc::delivery_script(Json::parse(req.body)), "text/javascript");
  });
  server.Get(R"(.*)", [&](const httplib::Request& req, httplib::Response& res) {
    std::string target = req.target;
    std::string page;
    {
      std::lock_guard lock(mutex);
      page = prepared;
    }
    app::PageResponse a = app::serve_page("zodazador://localhost" + target, page);
    res.status = a.status;
    for (const auto& [name, value] : a.headers) {
      if (name != "Content-Type") res.set_header(name.c_str(), value);
    }
    res.set_content(a.body, std::string(a.content_type()).c_str());
  });

  // The library closes a connection whose request has not come within 5 s, and one left idle as
  // long between requests. A browser starved on a busy two-core machine can take that long to
  // send the request for the page's script on a connection it just opened; cut off, it loads the
  // page without the script, which then never says it is ready. So the limit is a hang guard
  // like every other of the tests, given by the harness from their time scale, and the
  // longer-kept connections get threads enough.
  const long limit = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 60;
  if (limit > 0) {
    server.set_read_timeout(limit, 0);
    server.set_write_timeout(limit, 0);
    server.set_keep_alive_timeout(limit);
  }
  server.new_task_queue = [] { return new httplib::ThreadPool(32); };

  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    std::cerr << "page server: cannot bind a loopback port\n";
    return 1;
  }
  std::cout << port << std::endl;
  std::thread stdin_watch([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    server.stop();
  });
  server.listen_after_bind();
  stdin_watch.join();
  return 0;
}

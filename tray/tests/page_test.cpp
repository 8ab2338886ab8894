/*
 * Tests the tray's page layer. serve_page maps a request address to a status, a body and four
 * fixed headers, and allow_navigation admits only the page's own scheme. prepare_page and
 * boot_block embed the first view, the language and the strings as a JSON script element, and
 * first_tab picks the opening tab from a state. The ipc::out builders and delivery_script produce
 * the messages and the script text sent into the page.
 */
#include "tray/src/app/page.hpp"

#include <gtest/gtest.h>

#include "tray/src/core/app/assets.hpp"
#include "tray/src/ipc/outgoing.hpp"

namespace zodazador::app {
namespace {

using Json = nlohmann::json;

TEST(ServePage, RoutesStatusesAndHeaders) {
  const std::string prepared = "<html>prepared</html>";
  struct Route {
    const char* uri;
    int status;
    const char* type;
    std::string body;
  };
  // The root, an empty path, a query, and index.html on either the custom scheme or the http form
  // all get the prepared page. The path match is case-sensitive, favicon gets an empty 204, and
  // anything else gets a plain 404.
  const Route routes[] = {
      {"zodazador://localhost/", 200, "text/html; charset=utf-8", prepared},
      {"zodazador://localhost", 200, "text/html; charset=utf-8", prepared},
      {"zodazador://localhost/?x=1", 200, "text/html; charset=utf-8", prepared},
      {"zodazador://localhost/index.html", 200, "text/html; charset=utf-8", prepared},
      {"http://zodazador.localhost/index.html", 200, "text/html; charset=utf-8", prepared},
      {"zodazador://localhost/INDEX.HTML", 404, "text/plain; charset=utf-8", "not found"},
      {"zodazador://localhost/app.css", 200, "text/css; charset=utf-8", std::string(page_style())},
      {"zodazador://localhost/app.js?v=2", 200, "text/javascript; charset=utf-8",
       std::string(page_script())},
      {"zodazador://localhost/favicon.ico", 204, "text/plain; charset=utf-8", ""},
      {"zodazador://localhost/secret", 404, "text/plain; charset=utf-8", "not found"},
  };
  for (const Route& r : routes) {
    SCOPED_TRACE(r.uri);
    PageResponse a = serve_page(r.uri, prepared);
    EXPECT_EQ(a.status, r.status);
    EXPECT_EQ(a.body, r.body);
    // Every response, 404 and 204 included, carries the same four headers in this order. The
    // policy is checked only by its length, so any change to it shows here.
    ASSERT_EQ(a.headers.size(), 4u);
    EXPECT_EQ(a.headers[0], (std::pair<std::string, std::string>{"Content-Type", r.type}));
    EXPECT_EQ(a.headers[1].first, "Content-Security-Policy");
    EXPECT_EQ(a.headers[1].second.size(), 200u);
    EXPECT_EQ(a.headers[2],
              (std::pair<std::string, std::string>{"X-Content-Type-Options", "nosniff"}));
    EXPECT_EQ(a.headers[3], (std::pair<std::string, std::string>{"Cache-Control", "no-store"}));
  }
  // The raw document with its marker is never served.
  EXPECT_NE(page_document().find("<!--boot-->"), std::string_view::npos);
}

TEST(Navigation, OnlyThePagesOwnAddresses) {
  EXPECT_TRUE(allow_navigation("zodazador://localhost/"));
  EXPECT_TRUE(allow_navigation("zodazador://localhost/anything?x"));
  // That name over http is a loopback server of anyone's, not the page.
  EXPECT_FALSE(allow_navigation("http://zodazador.localhost/"));
  EXPECT_FALSE(allow_navigation("http://zodazador.localhost/index.html"));
  // Without a slash after the host the address is refused, although serve_page accepts the same
  // form.
  EXPECT_FALSE(allow_navigation("zodazador://localhost"));
  EXPECT_FALSE(allow_navigation("https://zodazador.localhost/"));
  EXPECT_FALSE(allow_navigation("zodazador://localhost.evil/"));
  EXPECT_FALSE(allow_navigation("https://example.com/"));
}

TEST(BootBlock, NoTextOfTheViewEndsTheScriptElement) {
  Json view{{"state", "connected"},
            {"links", {{{"database", "</script><script>alert(1)</script>"}}}},
            {"note", "a\u2028b\u2029c <!-- d"}};
  const std::string page = prepare_page(Lang::De, view);
  const size_t start = page.find("<script type=\"application/json\" id=\"boot\">");
  ASSERT_NE(start, std::string::npos);
  const size_t body =
      start + std::string_view("<script type=\"application/json\" id=\"boot\">").size();
  const size_t end = page.find("</script>", body);
  ASSERT_NE(end, std::string::npos);
  const std::string json = page.substr(body, end - body);
  // A '<' anywhere in the embedded JSON could close the script element or open a comment, so none
  // may remain. The line and paragraph separators are checked too, and parsing the text back
  // proves that the escaping kept the view intact.
  EXPECT_EQ(json.find('<'), std::string::npos);
  EXPECT_EQ(json.find("\u2028"), std::string::npos);
  EXPECT_EQ(json.find("\u2029"), std::string::npos);
  EXPECT_EQ(page.find("<!--boot-->"), std::string::npos);
  Json boot = Json::parse(json);
  EXPECT_EQ(boot["view"], view);
  EXPECT_EQ(boot["lang"], "de");
  EXPECT_EQ(boot["tab"], "status");
  ASSERT_EQ(boot["languages"].size(), 8u);
  EXPECT_EQ(boot["languages"][7], (Json{{"tag", "ka"}, {"name", "ქართული"}}));
  EXPECT_EQ(boot["strings"].size(), kTranslationCount);
  // An offline state opens on the link tab, as FirstTab below spells out for each state.
  EXPECT_EQ(boot_block(Lang::En, Json{{"state", "offline"}})["tab"], "link");
}

TEST(FirstTab, ByState) {
  EXPECT_EQ(first_tab("connected"), "status");
  EXPECT_EQ(first_tab("connecting"), "status");
  for (const char* s : {"offline", "not-enrolled", "revoked", ""}) EXPECT_EQ(first_tab(s), "link");
}

TEST(Delivery, ScriptKeepsLineSeparatorsEscaped) {
  Json msg = ipc::out::enrol_done(false, "x\u2028y\u2029", std::nullopt);
  const std::string script = ipc::delivery_script(msg);
  EXPECT_TRUE(script.starts_with("window.ZL&&window.ZL.receive({"));
  EXPECT_TRUE(script.ends_with("});"));
  EXPECT_EQ(script.find("\u2028"), std::string::npos);
  EXPECT_NE(script.find("x\\u2028y\\u2029"), std::string::npos);
  // The prefix window.ZL&&window.ZL.receive( is 29 characters and the suffix ); is 2, so size
  // minus 31 leaves just the JSON object.
  const std::string inner = script.substr(29, script.size() - 31);
  EXPECT_EQ(Json::parse(inner)["message"], "x\u2028y\u2029");
  // Invalid UTF-8 in a text is replaced, not thrown.
  EXPECT_NO_THROW(ipc::delivery_script(ipc::out::enrol_busy("\xff", false)));
}

TEST(Outgoing, Shapes) {
  EXPECT_EQ(ipc::out::enrol_busy("w", true),
            (Json{{"type", "enrol"}, {"phase", "busy"}, {"message", "w"}, {"cancellable", true}}));
  // Optional fields are left out rather than written as false or empty: cancellable here, and text
  // and cancel in the modal below.
  EXPECT_FALSE(ipc::out::enrol_busy("w", false).contains("cancellable"));
  Json db = ipc::out::enrol_ask_db({{7, "A", std::nullopt}, {8, "?", "ann"}});
  EXPECT_EQ(db["databases"][0], (Json{{"id", 7}, {"label", "A"}}));
  EXPECT_EQ(db["databases"][1]["owner"], "ann");
  Json done = ipc::out::enrol_done(true, "m", "d", true);
  EXPECT_EQ(done["removed"], true);
  EXPECT_EQ(done["detail"], "d");
  Json modal = ipc::out::modal({"quit", "T", "", "OK", "", false});
  EXPECT_FALSE(modal.contains("text"));
  EXPECT_FALSE(modal.contains("cancel"));
  EXPECT_EQ(ipc::out::fix(true, false, "m")["phase"], "busy");
  EXPECT_EQ(ipc::out::strings(Lang::Ka)["lang"], "ka");
}

}  // namespace
}  // namespace zodazador::app

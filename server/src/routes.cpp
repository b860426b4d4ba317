// Which handler answers which request, and what every request passes on
// the way: the body limit before it is sent, the app's preflight, the
// cross-origin headers, readable library refusals and the request log.

#include "share_server.hpp"

#include "http_helpers.hpp"
#include "pages.hpp"
#include "text.hpp"

#include <algorithm>
#include <exception>
#include <variant>

namespace share {

// Never defined: called while the route table is built at compile time, it
// stops the build, and its name says why.
void the_library_reads_no_get_body_through_a_handler();

namespace {

using HandlerResponse = httplib::Server::HandlerResponse;

// Hides secrets (delete keys) from the request log, and escapes control
// characters, which would let a client forge log lines.
std::string loggable_path(const std::string& path)
{
    if (path.rfind("/d/", 0) == 0) {
        auto slash = path.find('/', 3);
        if (slash != std::string::npos)
            return escaped(path.substr(0, slash)) + "/…";
    }
    return escaped(path.substr(0, 200));
}

// Preflight for the app's pages; every other origin is refused.
HandlerResponse answer_preflight(const httplib::Request& req, httplib::Response& res, const std::string& app_origin)
{
    if (req.method != "OPTIONS")
        return HandlerResponse::Unhandled;
    if (!req.has_header("Origin")) {
        res.status = 204;
        res.set_header("Allow", "GET, POST, OPTIONS");
        return HandlerResponse::Handled;
    }
    auto origin = single_header(req, "Origin");
    std::string method = req.get_header_value("Access-Control-Request-Method");
    if (!origin || *origin != app_origin) {
        reply_error(res, 403, "cross-origin requests are only allowed from " + app_origin);
        return HandlerResponse::Handled;
    }
    if (method != "GET" && method != "POST") {
        reply_error(res, 405, "only GET and POST are allowed across origins");
        return HandlerResponse::Handled;
    }
    res.status = 204;
    res.set_header("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
    res.set_header("Access-Control-Allow-Headers", "Content-Type");
    res.set_header("Access-Control-Max-Age", "600");
    return HandlerResponse::Handled;
}

// Every answer, refusals included, is readable by the app's own pages.
void allow_app_origin(const httplib::Request& req, httplib::Response& res, const std::string& app_origin)
{
    res.set_header("X-Content-Type-Options", "nosniff");
    auto origin = single_header(req, "Origin");
    if (origin && *origin == app_origin && !res.has_header("Access-Control-Allow-Origin")) {
        res.set_header("Access-Control-Allow-Origin", *origin);
        res.set_header("Access-Control-Allow-Credentials", "true");
    }
    if (req.has_header("Origin"))
        res.set_header("Vary", "Origin");
}

// Library-made refusals (unknown path, unreadable request) get a readable body too.
HandlerResponse explain_refusal(const httplib::Request&, httplib::Response& res)
{
    if (!res.body.empty() || res.content_length_ > 0)
        return HandlerResponse::Unhandled;
    const char* text = res.status == 404   ? "no such endpoint"
                       : res.status == 413 ? "the request body is too large"
                       : res.status == 400 ? "malformed or incomplete request"
                       : res.status == 405 ? "method not allowed"
                       : res.status == 416 ? "range not satisfiable"
                       : res.status >= 500 ? "internal error"
                                           : "request refused";
    reply_error(res, res.status, text);
    return HandlerResponse::Handled;
}

// The library hands a handler's failure over as an exception; this is the
// one place it is turned back into text.
std::string failure_text(std::exception_ptr ep)
{
    std::string what = "unknown";
    try {
        if (ep)
            std::rethrow_exception(ep);
    } catch (const std::exception& e) {
        what = e.what();
    } catch (...) {}
    return what;
}

void refuse_method(httplib::Response& res, const char* allow)
{
    res.set_header("Allow", allow);
    reply_error(res, 405, std::string("this endpoint answers ") + allow + " only");
}

using Request = const httplib::Request&;
using Response = httplib::Response&;
using Reader = const httplib::ContentReader&;

// What a route does: a handler that takes no body (the library reads one
// before it runs), a handler that reads its own, a 405 naming the methods
// the path does answer, or a body read (within the form limit, refused in
// `style`) and dropped before a handler that takes none.
using Plain = void (ShareServer::*)(Request, Response);
using WithBody = void (ShareServer::*)(Request, Response, Reader);
struct Only {
    const char* allow;
};
struct AfterBody {
    Plain handler;
    ReplyStyle style;
};
using Action = std::variant<Plain, WithBody, Only, AfterBody>;

enum class Method { get, post, del };

struct Route {
    // The library has no GET that hands a reader out: a GET body is read by
    // the library or not at all.
    consteval Route(Method method, const char* pattern, Action action)
        : method(method), pattern(pattern), action(action)
    {
        const bool reads = std::holds_alternative<WithBody>(action) || std::holds_alternative<AfterBody>(action);
        if (method == Method::get && reads)
            the_library_reads_no_get_body_through_a_handler();
    }

    Method method;
    const char* pattern;
    Action action;
};

template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

using Handler = httplib::Server::Handler;
using BodyHandler = httplib::Server::HandlerWithContentReader;

std::variant<Handler, BodyHandler> handler_for(ShareServer* server, Method method, const Action& action,
                                               const BodyLimits& form)
{
    using Made = std::variant<Handler, BodyHandler>;
    return std::visit(
        Overloaded {[server](Plain h) -> Made {
                        return Handler([server, h](Request req, Response res) { (server->*h)(req, res); });
                    },
                    [server](WithBody h) -> Made {
                        return BodyHandler(
                            [server, h](Request req, Response res, Reader reader) { (server->*h)(req, res, reader); });
                    },
                    [server, form](AfterBody a) -> Made {
                        return BodyHandler([server, a, form](Request req, Response res, Reader reader) {
                            std::string ignored;
                            if (read_body(req, res, reader, form, a.style, ignored))
                                (server->*a.handler)(req, res);
                        });
                    },
                    [method, form](Only o) -> Made {
                        if (method == Method::get)
                            return Handler([o](Request, Response res) { refuse_method(res, o.allow); });
                        // The body is read and dropped, so that the client sees the
                        // refusal instead of a reset connection.
                        return BodyHandler([o, form](Request req, Response res, Reader reader) {
                            drain(req, res, reader, form.max_bytes);
                            refuse_method(res, o.allow);
                        });
                    }},
        action);
}

void add_route(httplib::Server& http, Method method, const char* pattern, std::variant<Handler, BodyHandler> made)
{
    if (auto* handler = std::get_if<Handler>(&made)) {
        switch (method) {
        case Method::get:
            http.Get(pattern, std::move(*handler));
            break;
        case Method::post:
            http.Post(pattern, std::move(*handler));
            break;
        case Method::del:
            http.Delete(pattern, std::move(*handler));
            break;
        }
        return;
    }
    auto& reader = std::get<BodyHandler>(made);
    switch (method) {
    case Method::get:
        break; // refused when the table was built
    case Method::post:
        http.Post(pattern, std::move(reader));
        break;
    case Method::del:
        http.Delete(pattern, std::move(reader));
        break;
    }
}

} // namespace

void ShareServer::configure_engine()
{
    httplib::Server& http = *m_http;
    http.set_read_timeout(m_options.read_timeout_seconds, 0);
    http.set_write_timeout(m_options.write_timeout_seconds, 0);
    // One request per connection: a refused body is never read, so the
    // connection must end with the answer, or the rest of the body would be
    // taken for the next request. It also keeps idle connections from
    // holding serving threads.
    http.set_keep_alive_max_count(1);
    http.set_keep_alive_timeout(std::min(m_options.read_timeout_seconds, 5));
    http.set_payload_max_length(m_options.max_image_bytes + upload_overhead);

    // A declared body over the limit is refused before the client sends it.
    http.set_expect_100_continue_handler([this](const httplib::Request& req, httplib::Response& res) {
        auto length = req.get_header_value<std::uint64_t>("Content-Length");
        if (length > body_limit_for(req.path)) {
            reply_error(res, 413, "the request body exceeds " + std::to_string(body_limit_for(req.path)) + " bytes");
            close_after(res);
            return 413;
        }
        return 100;
    });
    http.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        return answer_preflight(req, res, live().options.app_origin);
    });
    http.set_post_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        allow_app_origin(req, res, live().options.app_origin);
        // A store that cannot answer now (busy, or out of room for a
        // moment) is worth asking again: say when, so that clients back off.
        if (res.status == 503 && !res.has_header("Retry-After"))
            res.set_header("Retry-After", "5");
    });
    http.set_error_handler(httplib::Server::HandlerWithResponse(explain_refusal));
    http.set_exception_handler([this](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
        log_line("error: a request failed: " + failure_text(ep));
        reply_error(res, 500, "internal error");
    });
    http.set_logger([this](const httplib::Request& req, const httplib::Response& res) {
        if (live().options.quiet)
            return;
        log_line(client_of(req) + " " + escaped(req.method.substr(0, 16)) + " " + loggable_path(req.path) + " "
                 + std::to_string(res.status));
    });
}

void ShareServer::add_routes()
{
    using S = ShareServer;
    const Route routes[] = {
        // The app's backend and the links it hands out.
        {Method::get, "/api/connect", &S::connect},
        {Method::post, "/api/connect", Only {"GET"}},
        {Method::post, "/upload", &S::upload},
        {Method::get, "/upload", Only {"POST"}},
        {Method::get, R"(/i/(.*))", &S::show_image},
        {Method::get, R"(/d/(.*))", &S::delete_image},
        {Method::post, R"(/d/(.*))", AfterBody {&S::delete_image, ReplyStyle::plain}},
        {Method::del, R"(/d/(.*))", &S::delete_image},
        {Method::post, "/submit-contact", &S::submit_contact},
        {Method::get, "/submit-contact", Only {"POST"}},
        // Updates.
        {Method::get, "/api/updater", &S::updater},
        {Method::get, R"(/releases/(.*))", &S::release_file},
        // Accounts.
        {Method::post, "/register", &S::register_user},
        {Method::get, "/register", Only {"POST"}},
        {Method::post, "/login", &S::login},
        {Method::get, "/login", Only {"POST"}},
        {Method::get, "/logout", &S::logout},
        {Method::post, "/logout", AfterBody {&S::logout, ReplyStyle::account}},
        {Method::get, "/auth/google", &S::google},
        // The server itself.
        {Method::get, "/", &S::home},
        {Method::get, "/healthz", &S::health},
    };
    const BodyLimits form = body_limits(m_options.max_form_bytes);
    for (const Route& route : routes)
        add_route(*m_http, route.method, route.pattern, handler_for(this, route.method, route.action, form));
}

void ShareServer::home(const httplib::Request&, httplib::Response& res)
{
    reply_page(res, 200,
               notice_page("Lumivista share server", "This server keeps the screenshots that "
                                                     "Lumivista shares. Links to them look like "
                                                     "/i/ followed by 32 letters and digits."));
}

void ShareServer::health(const httplib::Request&, httplib::Response& res)
{
    reply_text(res, 200, "ok");
}

} // namespace share

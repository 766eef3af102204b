/*
 * Tests the service's HTTP client in two layers. First come table tests of the http_detail helpers
 * fed byte strings: chunk decoding, response parsing, deciding when reading may stop, and the
 * parse that also weighs how reading ended. Then http_get runs against FakeServer and DripServer,
 * which play a Script of delayed pieces over a real socket. The wire tests hold the client to the
 * rules the tables predict: a body ends at its length, its last chunk or the close, and anything
 * cut short, too slow or larger than kResponseCap is no answer.
 */
#include "cv/service/http.hpp"
#include <cstdio>

#include "../time_scale.hpp"
#include "support.hpp"

using namespace cv::service;
using namespace svc_test;

// As the cases expect, decode_chunked never fails. It returns what it collected up to the zero
// chunk, the first size line it cannot use, or the end of the input.
TEST(ServiceHttp, DecodeChunked) {
  struct Case {
    const char* name;
    std::string in, out;
  } cases[] = {
      {"chunks with extension and final chunk", "4\r\nWiki\r\n5;name=v\r\npedia\r\n0\r\n\r\n", "Wikipedia"},
      {"size in capitals and a leading plus", "+A\r\n0123456789\r\n0\r\n\r\n", "0123456789"},
      {"last chunk cut short", "4\r\nWiki\r\n9\r\nped", "Wiki"},
      {"unusable size line stops", "4\r\nWiki\r\nzz\r\nmore\r\n", "Wiki"},
      {"empty size line stops", "\r\nWiki\r\n", ""},
      {"trailers after the last chunk are ignored", "3\r\nabc\r\n0\r\nX-Trailer: 1\r\n\r\n", "abc"},
      {"no line break at all", "4", ""},
      {"chunk without its CRLF still counts", "3\r\nabc4\r\n", "abc"},
      // Sizes count bytes, so a character split across chunks comes out whole.
      {"multi-byte character split over chunks", "1\r\n\xe4\r\n2\r\n\xbd\xa0\r\n0\r\n\r\n", "\xe4\xbd\xa0"},
  };
  // Each row's name is streamed into the failure message, so a failing row identifies itself.
  for (const auto& c : cases) EXPECT_EQ(decode_chunked(c.in), c.out) << c.name;
}

// parse_response gives nothing only when the status line lacks a code that fits 16 bits. A missing
// head separator still yields the status with an empty body.
TEST(ServiceHttp, ParseResponse) {
  struct Case {
    const char* name;
    std::string raw;
    std::optional<std::uint16_t> status;
    std::string body;
  } cases[] = {
      {"plain", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 200, "ok"},
      {"status only, no separator", "HTTP/1.1 404 Not Found\r\nX: y", 404, ""},
      {"chunked decoded", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n", 200, "hi"},
      {"chunked header in capitals", "HTTP/1.1 200 OK\r\nTRANSFER-ENCODING: CHUNKED\r\n\r\n2\r\nhi\r\n0\r\n\r\n", 200,
       "hi"},
      // Decoding looks at single lines: "chunked" on another line does not count.
      {"chunked on a different line", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nX: chunked\r\n\r\n2\r\nhi",
       200, "2\r\nhi"},
      {"version only", "HTTP/1.1\r\n\r\n", std::nullopt, ""},
      {"code not a number", "HTTP/1.1 abc OK\r\n\r\n", std::nullopt, ""},
      {"code above 16 bits", "HTTP/1.1 70000 OK\r\n\r\n", std::nullopt, ""},
      {"empty", "", std::nullopt, ""},
      {"invalid UTF-8 body becomes U+FFFD", "HTTP/1.1 200 OK\r\n\r\na\xffz", 200, "a\xef\xbf\xbdz"},
  };
  for (const auto& c : cases) {
    auto ans = http_detail::parse_response(c.raw);
    // Stops the test on a mismatch, because the lines below dereference both optionals.
    ASSERT_EQ(ans.has_value(), c.status.has_value()) << c.name;
    if (!ans) continue;
    EXPECT_EQ(ans->status, *c.status) << c.name;
    EXPECT_EQ(ans->body, c.body) << c.name;
  }
}

// response_complete decides whether reading may stop. The head must be complete, and then the
// Content-Length bytes must have arrived, counted raw, or the final chunk, when Transfer-Encoding
// names chunked. A non-numeric length counts as done at once, and no length reads until the close.
// For example, Content-Length 10 with four 0xFF bytes is 4 of 10, so not done, even though the
// text copy is 12 bytes long.
TEST(ServiceHttp, ResponseComplete) {
  struct Case {
    const char* name;
    std::string raw;
    bool done;
  } cases[] = {
      {"head not complete", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n", false},
      {"length reached", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", true},
      {"length not reached", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nok", false},
      {"length header in capitals", "HTTP/1.1 200 OK\r\nCONTENT-LENGTH: 2\r\n\r\nok", true},
      {"space before the colon is no length", "HTTP/1.1 200 OK\r\nContent-Length : 2\r\n\r\nok", false},
      {"length not a number ends at once", "HTTP/1.1 200 OK\r\nContent-Length: two\r\n\r\n", true},
      {"no length reads on", "HTTP/1.1 200 OK\r\n\r\nabc", false},
      {"chunked not finished", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n", false},
      {"chunked finished", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n", true},
      {"chunked empty body", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", true},
      // The length counts bytes, not the text copy where each invalid byte grows to three.
      {"length counts raw bytes", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n\xff\xff\xff\xff", false},
      {"length reached with invalid bytes", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n\xff\xff\xff\xff", true},
      // Only the Transfer-Encoding header makes a body chunked.
      {"chunked in another header", "HTTP/1.1 200 OK\r\nX-Note: chunked\r\nContent-Length: 2\r\n\r\nok", true},
      {"transfer-encoding without chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nX-Note: chunked\r\nContent-Length: 2\r\n\r\nok", true},
  };
  for (const auto& c : cases) EXPECT_EQ(http_detail::response_complete(c.raw), c.done) << c.name;
}

// Ended::no means the socket is still open, closed means the peer closed it, and broken means a
// read failed or timed out. Only a body without length or chunks accepts the close as its end; any
// other body cut short is no_answer.
TEST(ServiceHttp, ParseHttpResponse) {
  using State = http_detail::ParsedResponse::State;
  using Ended = http_detail::Ended;
  const std::string ok2 = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n";
  struct Case {
    const char* name;
    std::string raw;
    Ended ended;
    State state;
    std::string body;
  } cases[] = {
      {"nothing yet", "", Ended::no, State::incomplete, ""},
      {"nothing at all", "", Ended::closed, State::no_answer, ""},
      {"head only, still open", "HTTP/1.1 200 OK\r\n", Ended::no, State::incomplete, ""},
      {"head cut short by the close", "HTTP/1.1 200 OK\r\n", Ended::closed, State::no_answer, ""},
      {"complete by length", ok2, Ended::no, State::answer, "ok"},
      {"complete by length, then a failed read", ok2, Ended::broken, State::answer, "ok"},
      // An answer cut short is no answer, however reading ended.
      {"5 of 30 bytes, closed", "HTTP/1.1 200 OK\r\nContent-Length: 30\r\n\r\n{\"ok\"", Ended::closed,
       State::no_answer, ""},
      {"1 of 30 bytes, read timed out", "HTTP/1.1 200 OK\r\nContent-Length: 30\r\n\r\n{", Ended::broken,
       State::no_answer, ""},
      {"short body in raw bytes, closed", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n\xff\xff", Ended::closed,
       State::no_answer, ""},
      {"chunks without the last one, closed", chunked, Ended::closed, State::no_answer, ""},
      {"chunks without the last one, read timed out", chunked, Ended::broken, State::no_answer, ""},
      {"chunked complete", chunked + "0\r\n\r\n", Ended::no, State::answer, "hi"},
      // The body ends at its parsed last chunk, not where the bytes of one appear.
      {"last chunk's bytes inside the data", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                             "c\r\nab\r\n0\r\n\r\nxyz\r\n",
       Ended::no, State::incomplete, ""},
      {"last chunk's bytes inside the data, closed", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                                     "c\r\nab\r\n0\r\n\r\nxyz\r\n",
       Ended::closed, State::no_answer, ""},
      {"data holding a last chunk, then the real one", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                                       "b\r\nab\r\n0\r\n\r\nxy\r\n0\r\n\r\n",
       Ended::no, State::answer, "ab\r\n0\r\n\r\nxy"},
      {"last chunk with extension and trailers", chunked + "0;ext=1\r\nX-T: 1\r\nY: 2\r\n\r\n", Ended::no,
       State::answer, "hi"},
      {"trailers not ended yet", chunked + "0\r\nX-T: 1\r\n", Ended::no, State::incomplete, ""},
      {"chunk not followed by its line end", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhiX0\r\n\r\n",
       Ended::no, State::no_answer, ""},
      {"unusable size line", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n\r\n0\r\n\r\n",
       Ended::no, State::no_answer, ""},
      // Without length or chunks the close ends the body; a read that fails does not.
      {"no length, closed", "HTTP/1.1 200 OK\r\n\r\npart", Ended::closed, State::answer, "part"},
      {"no length, read timed out", "HTTP/1.1 200 OK\r\n\r\npart", Ended::broken, State::no_answer, ""},
      {"complete, unreadable status", "HTTP/1.1 xyz\r\nContent-Length: 0\r\n\r\n", Ended::no, State::no_answer,
       ""},
  };
  // The chunk size is trusted over the bytes it covers. Size c is 12, which covers
  // "ab\r\n0\r\n\r\nxyz", so the zero chunk inside is data and the case is still incomplete. Size
  // b is 11, which stops before "z" and so lets the real last chunk end the body.
  for (const auto& c : cases) {
    auto r = http_detail::parse_http_response(c.raw, c.ended);
    EXPECT_EQ(r.state, c.state) << c.name;
    // A body is compared only for answers; for the other states the table's empty body is not
    // checked.
    if (r.state == State::answer) {
      EXPECT_EQ(r.answer.body, c.body) << c.name;
    }
  }
}

TEST(ServiceHttp, RequestText) {
  EXPECT_EQ(http_detail::build_request(8787, "/healthz", std::nullopt),
            "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1:8787\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(http_detail::build_request(9, "/a", std::string_view("k1")),
            "GET /a HTTP/1.1\r\nHost: 127.0.0.1:9\r\nConnection: close\r\nAuthorization: Bearer k1\r\n\r\n");
}

// Each Script lists pieces with the delay before each, and the trailing true keeps the connection
// open after the last piece; without it the server closes.
TEST(ServiceHttp, OverTheWire) {
  // A body that arrives with its length ends reading at once: bytes sent later are not taken.
  FakeServer by_length([](const std::string&) {
    // "LATE" comes while the connection stays open, so getting "ok" back shows the client stopped
    // at the length instead of waiting.
    return Script{{{0, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}, {300, "LATE"}}, true};
  });
  auto a = http_get(by_length.port(), "/healthz", std::string_view("secret"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->body, "ok");
  ASSERT_EQ(by_length.requests().size(), 1u);
  // requests() holds what the server received, which shows the key went into the header.
  EXPECT_NE(by_length.requests()[0].find("Authorization: Bearer secret\r\n"), std::string::npos);

  // Without a length the body ends with the close.
  FakeServer closing([](const std::string&) { return Script{{{0, "HTTP/1.1 200 OK\r\n\r\npart"}}}; });
  a = http_get(closing.port(), "/x");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "part");

  // Chunked, sent in pieces.
  FakeServer chunked([](const std::string&) {
    // The pieces split a chunk's data and come with delays, so the client has to join several
    // reads before the last chunk ends it.
    return Script{{{0, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nWi"},
                   {50, "ki\r\n5;x=1\r\npedia\r\n"},
                   {50, "0\r\n\r\n"}},
                  true};
  });
  a = http_get(chunked.port(), "/api/v1/node/info");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "Wikipedia");

  // Invalid bytes in the body: reading goes on until the length is reached in bytes.
  FakeServer invalid([](const std::string&) {
    // The four 0xFF bytes count as 4 of the 10 announced, so the client must wait for "123456".
    // Each 0xFF then comes out as a three-byte replacement character.
    return Script{{{0, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n\xff\xff\xff\xff"}, {150, "123456"}}, true};
  });
  a = http_get(invalid.port(), "/x");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd" "123456");

  // A server that accepts but never answers: no answer.
  FakeServer silent([](const std::string&) { return Script{{}, true}; });
  // Nothing is sent and the connection stays open, so http_get has to give up on its own timeout.
  EXPECT_FALSE(http_get(silent.port(), "/healthz"));

  // Nobody listening: no answer.
  EXPECT_FALSE(http_get(unused_port(), "/healthz"));
}

// Answers cut short are no answers: the listener closes before the end, or
// goes quiet longer than a read waits (one body byte a second).
TEST(ServiceHttp, AnswerCutShortIsNoAnswer) {
  // One second scaled by test_time::deadline; as a delay between pieces it is longer than a single
  // read waits.
  const int second = static_cast<int>(test_time::deadline(std::chrono::seconds(1)).count());
  const std::string head30 = "HTTP/1.1 200 OK\r\nContent-Length: 30\r\n\r\n";
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n";
  struct Case {
    const char* name;
    Script script;
  } cases[] = {
      {"closes after 5 of 30 announced bytes", {{{0, head30 + "{\"ok\""}}}},
       {"one body byte a second", {{{0, head30}, {second, "{"}, {second, "\""}, {second, "o"}}, true}},
      {"chunks without the last one, closed", {{{0, chunked}}}},
      {"chunks without the last one, quiet", {{{0, chunked}, {second, "1\r\n!\r\n"}}, true}},
      {"no length, quiet", {{{0, "HTTP/1.1 200 OK\r\n\r\npart"}, {second, "more"}}, true}},
      {"head cut short, closed", {{{0, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n"}}}},
  };
  for (const auto& c : cases) {
    // Captures by reference; c outlives the server, which is destroyed at the end of each
    // iteration.
    FakeServer server([&](const std::string&) { return c.script; });
    auto a = http_get(server.port(), "/api/v1/fleet/status", std::string_view("k"));
    EXPECT_FALSE(a) << c.name << ": answered " << (a ? a->body : "");
  }
}

// Each read gets its byte in time, so only the deadline of the whole exchange
// ends it: a slow answer counts as none.
TEST(ServiceHttp, DrippingAnswerEndsAtTheDeadline) {
  DripServer drip;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(http_get(drip.port(), "/healthz"));
  const auto took = std::chrono::steady_clock::now() - t0;
  // The 100 ms slack below kExchangeDeadline shows the exchange ran to the deadline rather than
  // failing early, and the 15 s bound catches an exchange that never ends.
  EXPECT_GE(took, http_detail::kExchangeDeadline - std::chrono::milliseconds(100));
  EXPECT_LT(took, std::chrono::seconds(15));
}

// An answer longer than the client reads is no answer, whether it would end
// with the close, its length or its last chunk.
TEST(ServiceHttp, AnswerLongerThanReadIsNoAnswer) {
  const std::string big(200000, 'x');
  char hex[32];
  // The chunk size line is hexadecimal; 200000 gives "30d40".
  std::snprintf(hex, sizeof hex, "%zx", big.size());
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"no length, closed", "HTTP/1.1 200 OK\r\n\r\n" + big},
      {"with its length", "HTTP/1.1 200 OK\r\nContent-Length: 200000\r\n\r\n" + big},
      {"one chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(hex) + "\r\n" + big +
                        "\r\n0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    FakeServer server([&](const std::string&) { return Script{{{0, c.bytes}}}; });
    auto a = http_get(server.port(), "/big");
    EXPECT_FALSE(a) << c.name << ": answered " << (a ? a->body.size() : 0) << " bytes";
  }
  // Just under the limit is still read whole.
  const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
  // Head plus body come to exactly kResponseCap bytes, so a response of the cap's own size is
  // still accepted when the close ends it.
  const std::string fits(http_detail::kResponseCap - head.size(), 'y');
  FakeServer server([&](const std::string&) { return Script{{{0, head + fits}}}; });
  auto a = http_get(server.port(), "/big");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, fits);
}

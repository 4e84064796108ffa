#include "velm_google_auth.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "async/common_async.h"
#include "fakes/captured_log.h"
#include "fakes/fake_clock.h"
#include "fakes/watched_terminal.h"
#include "google/addresses.h"
#include "google/jwt.h"
#include "handles/openssl.h"
#include "http/http_client.h"

namespace {

/// Stands in for the HTTP client: keeps what was asked, and answers when the test says so.
struct fake_http_client {
    int starts = 0;
    int result = 0;
    http_client_method method = HTTP_CLIENT_GET;
    http_client_request_data data;
    http_client_response_handler handler = nullptr;
    void *argument = nullptr;
};
fake_http_client http;

} // namespace

void http_client_add_header(http_client_request_data *data, const char *name, const char *value)
{
    data->headers.push_back({name, value});
}

int http_request_internal(http_client_method method, const http_client_request_data &data,
                          http_client_response_handler handler, void *argument)
{
    ++http.starts;
    http.method = method;
    http.data = data;
    http.handler = handler;
    http.argument = argument;
    return http.result;
}

namespace {

json_ptr read_sample(const std::string &name)
{
    std::ifstream file{std::string{VELM_TEST_DATA "/google/"} + name};
    const std::string text{std::istreambuf_iterator<char>{file}, {}};
    return json_ptr{cJSON_Parse(text.c_str())};
}

std::string text_of(const cJSON *object, const std::string &name)
{
    const char *text = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(object, name.c_str()));
    return text != nullptr ? text : "";
}

double number_of(const cJSON *object, const std::string &name)
{
    return cJSON_GetNumberValue(cJSON_GetObjectItemCaseSensitive(object, name.c_str()));
}

constexpr std::time_t now = 1328550785;

class GoogleAuth : public testing::Test {
  protected:
    GoogleAuth()
    {
        http = {};
        fake_clock_set(now);
        common_async_set_event_base(base);
        common_async_init();
        set_key("client_email", text_of(known_answer.get(), "client_email"));
        set_key("private_key", text_of(known_answer.get(), "private_key_pem"));
    }
    ~GoogleAuth() override
    {
        fake_clock_reset();
    }

    void set_key(const char *name, const std::string &value)
    {
        cJSON_DeleteItemFromObjectCaseSensitive(key.get(), name);
        cJSON_AddStringToObject(key.get(), name, value.c_str());
    }

    static void handler(json_ptr token, void *context)
    {
        auto *const test = static_cast<GoogleAuth *>(context);
        ++test->calls;
        test->token = std::move(token);
    }

    void run_actions()
    {
        for (int turn = 0; turn < 5; ++turn) {
            event_base_loop(base, EVLOOP_ONCE | EVLOOP_NONBLOCK);
        }
    }

    void ask()
    {
        EXPECT_EQ(velm_google_auth_request_access_token(key.get(), "scope", handler, this), 0);
        EXPECT_EQ(calls, 0) << "the work ran inside the call";
        EXPECT_EQ(http.starts, 0);
        run_actions();
    }

    void answer(int code, const char *body, std::size_t length)
    {
        http.handler(code, nullptr, body, length, http.argument);
    }
    void answer(int code, const std::string &body)
    {
        answer(code, body.c_str(), body.size());
    }

    /// The request ended without token; `line` says why.
    void expect_no_token(const std::string &line)
    {
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(token, nullptr);
        EXPECT_TRUE(log.contains(line)) << line;
        EXPECT_GE(log.count("ERROR velm_google_auth - "), 1);
    }

    static inline event_base *const base = event_base_new();
    static inline const json_ptr known_answer = read_sample("jwt_rs256_known_answer.json");
    captured_log log;
    json_ptr key{cJSON_CreateObject()};
    int calls = 0;
    json_ptr token;
};

TEST_F(GoogleAuth, InitLogsItsName)
{
    velm_google_auth_init(nullptr);
    EXPECT_TRUE(log.has("TRACE velm_google_auth - velm_google_auth_init"));
}

TEST_F(GoogleAuth, TheJwtIsTheKnownAnswer)
{
    const auto jwt =
        velm_google_auth_make_jwt(key.get(), text_of(known_answer.get(), "scope").c_str(),
                                  text_of(known_answer.get(), "aud").c_str(),
                                  static_cast<std::time_t>(number_of(known_answer.get(), "iat")));
    EXPECT_EQ(jwt, text_of(known_answer.get(), "assertion"));
    EXPECT_TRUE(log.contains("TRACE velm_google_auth - data_to_sign - JWT header: " +
                             text_of(known_answer.get(), "header_json")));
    EXPECT_TRUE(log.contains(" - JWT claim: " + text_of(known_answer.get(), "claims_json")));
    EXPECT_TRUE(log.contains(" - data to sign: " + text_of(known_answer.get(), "header_b64u") +
                             "." + text_of(known_answer.get(), "claims_b64u")));
    EXPECT_TRUE(log.contains(" - signature: " + text_of(known_answer.get(), "signature_b64u")));
    EXPECT_TRUE(log.contains(" - JWT: " + text_of(known_answer.get(), "assertion")));
}

TEST_F(GoogleAuth, TheTimesOfTheJwtStayWholeAfter2038)
{
    constexpr auto in_2100 = static_cast<std::time_t>(4102444800);
    if (in_2100 < 0) {
        GTEST_SKIP() << "no moment after 2038 with the time_t of this libevent";
    }
    const auto jwt = velm_google_auth_make_jwt(key.get(), "s", "a", in_2100);
    ASSERT_TRUE(jwt);
    EXPECT_TRUE(log.contains("\"exp\":4102448400,\"iat\":4102444800}"));
}

TEST_F(GoogleAuth, PostsTheJwtToTheTokenEndpoint)
{
    ask();
    ASSERT_EQ(http.starts, 1);
    EXPECT_EQ(http.method, HTTP_CLIENT_POST);
    EXPECT_EQ(http.data.uri, "https://oauth2.googleapis.com/token");
    EXPECT_EQ(http.data.timeout_s, 10);
    EXPECT_FALSE(http.data.skip_server_verification);
    EXPECT_FALSE(http.data.skip_hostname_verification);
    EXPECT_EQ(http.data.connection, nullptr);
    ASSERT_EQ(http.data.headers.size(), 1U);
    EXPECT_EQ(http.data.headers[0].name, "Content-Type");
    EXPECT_EQ(http.data.headers[0].value, "application/x-www-form-urlencoded");
    const auto jwt = velm_google_auth_make_jwt(key.get(), "scope", cloud_token_endpoint, now);
    EXPECT_EQ(http.data.post_data,
              "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&assertion=" + *jwt);
    EXPECT_TRUE(
        log.has("TRACE velm_google_auth - request_access_token - payload: " + http.data.post_data));
    answer(500, "");
}

TEST_F(GoogleAuth, TheBodyIsTheKnownOneButForTheClaims)
{
    ask();
    const std::string known = text_of(known_answer.get(), "body");
    const std::size_t header_end = known.find('.');
    EXPECT_EQ(http.data.post_data.substr(0, header_end), known.substr(0, header_end));
    answer(500, "");
}

TEST_F(GoogleAuth, KeepsItsOwnCopiesOfKeyAndScope)
{
    std::string scope = "scope";
    velm_google_auth_request_access_token(key.get(), scope.c_str(), handler, this);
    scope = "other";
    key.reset();
    run_actions();
    EXPECT_EQ(http.starts, 1);
    EXPECT_TRUE(log.contains("\"scope\":\"scope\""));
    answer(500, "");
}

TEST_F(GoogleAuth, NoSecretStandsAboveTrace)
{
    ask();
    answer(200, "{\"access_token\":\"sesame\"}");
    for (const std::string &line : log.lines()) {
        if (!line.starts_with("TRACE")) {
            EXPECT_EQ(line.find("PRIVATE KEY"), std::string::npos) << line;
            EXPECT_EQ(line.find("eyJ"), std::string::npos) << line;
            EXPECT_EQ(line.find("sesame"), std::string::npos) << line;
        }
    }
    EXPECT_TRUE(log.contains("TRACE velm_google_auth - encoded_signature - private key: "
                             "-----BEGIN RSA PRIVATE KEY-----"));
}

TEST_F(GoogleAuth, AKeyWithoutClientEmailYieldsNoTokenAndNoTraffic)
{
    cJSON_DeleteItemFromObjectCaseSensitive(key.get(), "client_email");
    ask();
    expect_no_token(" - missing client_email");
    EXPECT_EQ(http.starts, 0);
}

TEST_F(GoogleAuth, AClientEmailOfAnotherKindIsMissing)
{
    cJSON_DeleteItemFromObjectCaseSensitive(key.get(), "client_email");
    cJSON_AddNumberToObject(key.get(), "client_email", 1);
    ask();
    expect_no_token(" - missing client_email");
}

TEST_F(GoogleAuth, AKeyWithoutPrivateKeyYieldsNoTokenAndNoTraffic)
{
    cJSON_DeleteItemFromObjectCaseSensitive(key.get(), "private_key");
    ask();
    expect_no_token(" - missing private_key");
    EXPECT_EQ(http.starts, 0);
}

TEST_F(GoogleAuth, AKeyThatIsNoObjectYieldsNoToken)
{
    key.reset(cJSON_CreateString("key"));
    ask();
    expect_no_token(" - missing client_email");
}

TEST_F(GoogleAuth, AnUnreadablePrivateKeyYieldsNoToken)
{
    set_key("private_key", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
    ask();
    expect_no_token(" - PEM_read_bio_PrivateKey failed - 0x");
    EXPECT_TRUE(log.contains(" - error:"));
    EXPECT_EQ(http.starts, 0);
}

TEST_F(GoogleAuth, AnEmptyPrivateKeyYieldsNoToken)
{
    set_key("private_key", "");
    ask();
    expect_no_token(" failed - 0x");
}

TEST_F(GoogleAuth, TheLoggedErrorIsNotOneThatWasLeftBehind)
{
    EXPECT_EQ(EVP_PKEY_CTX_new_id(99999, nullptr), nullptr);
    const unsigned long stale = ERR_peek_error();
    ASSERT_NE(stale, 0U);
    set_key("private_key", "no key");
    ask();
    expect_no_token(" - PEM_read_bio_PrivateKey failed - 0x");
    char text[32];
    std::snprintf(text, sizeof text, "0x%lx", stale);
    EXPECT_FALSE(log.contains(text));
}

std::string pem_of(EVP_PKEY *pkey, const char *passphrase)
{
    const bio_ptr bio{BIO_new(BIO_s_mem())};
    PEM_write_bio_PKCS8PrivateKey(bio.get(), pkey, passphrase ? EVP_aes_128_cbc() : nullptr,
                                  const_cast<char *>(passphrase), passphrase ? 4 : 0, nullptr,
                                  nullptr);
    std::string text(BIO_ctrl_pending(bio.get()), '\0');
    BIO_read(bio.get(), text.data(), static_cast<int>(text.size()));
    return text;
}

TEST_F(GoogleAuth, AnEncryptedPrivateKeyYieldsNoTokenAndNobodyIsAskedForItsPassphrase)
{
    const std::string pem = text_of(known_answer.get(), "private_key_pem");
    const bio_ptr bio{BIO_new_mem_buf(pem.data(), -1)};
    const evp_pkey_ptr pkey{PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr)};
    set_key("private_key", pem_of(pkey.get(), "pass"));
    const watched_terminal terminal;
    ask();
    expect_no_token(" - PEM_read_bio_PrivateKey failed - 0x");
    EXPECT_FALSE(terminal.opened);
}

TEST_F(GoogleAuth, APrivateKeyThatIsNotRsaYieldsNoToken)
{
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_EC, nullptr);
    EVP_PKEY *pkey = nullptr;
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_CTX_set_ec_paramgen_curve_nid(ctx, NID_X9_62_prime256v1);
    EVP_PKEY_keygen(ctx, &pkey);
    EVP_PKEY_CTX_free(ctx);
    const evp_pkey_ptr owned{pkey};
    set_key("private_key", pem_of(pkey, nullptr));
    ask();
    expect_no_token(" - EVP_DigestSignInit failed - 0x");
    EXPECT_EQ(http.starts, 0);
}

TEST_F(GoogleAuth, ARequestThatCannotStartYieldsNoToken)
{
    http.result = -1;
    ask();
    expect_no_token(
        "ERROR velm_google_auth - request_access_token - failed making http request: -1");
}

TEST_F(GoogleAuth, AnAnswerWithStatus401YieldsNoToken)
{
    ask();
    answer(401, "{\"access_token\":\"t\",\"expires_in\":3600}");
    expect_no_token("] - http request failed: 401");
    EXPECT_TRUE(log.contains("DEBUG velm_google_auth - token_from_answer [0x"));
    EXPECT_TRUE(log.contains("] - code: 401"));
}

TEST_F(GoogleAuth, ATimeOutYieldsNoToken)
{
    ask();
    answer(-1, nullptr, 0);
    expect_no_token("] - http request failed: -1");
}

TEST_F(GoogleAuth, AnEmptyAnswerYieldsNoToken)
{
    ask();
    answer(200, nullptr, 0);
    expect_no_token("] - empty response");
}

class GoogleAuthNoToken : public GoogleAuth, public testing::WithParamInterface<const char *> {};

TEST_P(GoogleAuthNoToken, IsAParseError)
{
    ask();
    answer(200, GetParam());
    expect_no_token("] - parse error");
    EXPECT_TRUE(log.contains(std::string{"] - body: "} + GetParam()));
}
INSTANTIATE_TEST_SUITE_P(Bodies, GoogleAuthNoToken,
                         testing::Values("x", "{", "[]", "null", "3600", "\"text\"",
                                         "[{\"access_token\":\"t\"}]", "{\"access_token\":\"t\""));

TEST_F(GoogleAuth, ATokenOf3599SecondsIsValidUntilThe3599thSecond)
{
    ask();
    answer(200, "{\"access_token\":\"t\",\"expires_in\":3599}");
    EXPECT_EQ(calls, 1);
    ASSERT_NE(token, nullptr);
    const double valid_to = number_of(token.get(), "valid_to");
    EXPECT_TRUE(static_cast<double>(now + 3598) < valid_to) << "still held";
    EXPECT_FALSE(static_cast<double>(now + 3599) < valid_to) << "replaced";
}

TEST_F(GoogleAuth, TheLifetimeBeginsWithTheAnswerNotWithTheQuestion)
{
    ask();
    fake_clock_advance(7);
    answer(200, "{\"access_token\":\"t\",\"expires_in\":10}");
    EXPECT_EQ(number_of(token.get(), "valid_to"), now + 17);
}

TEST_F(GoogleAuth, OfTheAnswerTheTokenAndItsEndAreKeptAndNothingElse)
{
    ask();
    answer(200, "{\"padding\":[0,0,0],\"access_token\":\"t\",\"expires_in\":10,"
                "\"token_type\":\"Bearer\",\"access_token\":\"other\"}");
    ASSERT_NE(token, nullptr);
    EXPECT_EQ(json_text{cJSON_PrintUnformatted(token.get())}.get(),
              "{\"access_token\":\"t\",\"valid_to\":" + std::to_string(now + 10) + "}");
}

class GoogleAuthAnswerWithoutToken : public GoogleAuth,
                                     public testing::WithParamInterface<const char *> {};

TEST_P(GoogleAuthAnswerWithoutToken, IsNone)
{
    ask();
    answer(200, GetParam());
    expect_no_token("] - no access_token");
}
INSTANTIATE_TEST_SUITE_P(Bodies, GoogleAuthAnswerWithoutToken,
                         testing::Values("{}", "{\"expires_in\":3600}",
                                         "{\"access_token\":\"\",\"expires_in\":3600}",
                                         "{\"access_token\":null}", "{\"access_token\":1}",
                                         "{\"access_token\":[\"t\"]}", "{\"Access_Token\":\"t\"}"));

struct lifetime_case {
    const char *name, *members;
    double lifetime;
};
class GoogleAuthLifetime : public GoogleAuth, public testing::WithParamInterface<lifetime_case> {};

TEST_P(GoogleAuthLifetime, IsBounded)
{
    ask();
    answer(200, std::string{"{\"access_token\":\"t\""} + GetParam().members + "}");
    ASSERT_NE(token, nullptr);
    EXPECT_EQ(number_of(token.get(), "valid_to"), static_cast<double>(now) + GetParam().lifetime);
    int members = 0;
    for (const cJSON *item = token->child; item != nullptr; item = item->next) {
        members += std::string{item->string} == "valid_to";
    }
    EXPECT_EQ(members, 1);
}
INSTANTIATE_TEST_SUITE_P(
    Answers, GoogleAuthLifetime,
    testing::Values(lifetime_case{"AbsentServesOnce", "", 0},
                    lifetime_case{"TextServesOnce", ",\"expires_in\":\"500\"", 0},
                    lifetime_case{"NullServesOnce", ",\"expires_in\":null", 0},
                    lifetime_case{"ZeroServesOnce", ",\"expires_in\":0", 0},
                    lifetime_case{"NegativeServesOnce", ",\"expires_in\":-3600", 0},
                    lifetime_case{"HugelyNegativeServesOnce", ",\"expires_in\":-1e308", 0},
                    lifetime_case{"OtherCaseIsAbsent", ",\"EXPIRES_IN\":10", 0},
                    lifetime_case{"FirstCounts", ",\"expires_in\":1,\"expires_in\":2", 1},
                    lifetime_case{"AtTheBound", ",\"expires_in\":3600", 3600},
                    lifetime_case{"AboveTheBound", ",\"expires_in\":3601", 3600},
                    lifetime_case{"OfManyYears", ",\"expires_in\":2147483647", 3600},
                    lifetime_case{"Huge", ",\"expires_in\":1e308", 3600},
                    lifetime_case{"Infinite", ",\"expires_in\":1e999", 3600},
                    lifetime_case{"ItsOwnValidToIsReplaced",
                                  ",\"valid_to\":9e15,\"expires_in\":1,\"valid_to\":\"x\"", 1}),
    [](const auto &row) { return std::string{row.param.name}; });

TEST_F(GoogleAuth, AnAnswerOfVeryManyMembersIsTakenInOnePassAndNotKept)
{
    ask();
    std::string body = "{\"access_token\":\"t\",";
    for (int i = 0; i < 40000; ++i) {
        body += "\"a\":0,";
    }
    for (int i = 0; i < 40000; ++i) {
        body += "\"valid_to\":0,";
    }
    const std::clock_t begin = std::clock();
    answer(200, body + "\"expires_in\":1}");
    EXPECT_LT(std::clock() - begin, CLOCKS_PER_SEC) << "the loop would stand still meanwhile";
    EXPECT_EQ(cJSON_GetArraySize(token.get()), 2);
}

/// Answers that the real endpoint and its stand-ins have given.
class GoogleAuthRealAnswer : public GoogleAuth, public testing::WithParamInterface<int> {};
const json_ptr real_answers = read_sample("oauth_token_responses.json");

TEST_P(GoogleAuthRealAnswer, GivesATokenExactlyForStatus200WithATokenOfText)
{
    const cJSON *sample = cJSON_GetArrayItem(real_answers.get(), GetParam());
    const json_text printed{cJSON_PrintUnformatted(cJSON_GetObjectItem(sample, "body"))};
    const std::string body =
        printed != nullptr ? std::string{printed.get()} : text_of(sample, "body_text");
    const int code = static_cast<int>(number_of(sample, "http_status"));
    ASSERT_FALSE(body.empty());
    ask();
    answer(code, body);
    EXPECT_EQ(calls, 1);
    const json_ptr parsed{cJSON_Parse(body.c_str())};
    const std::string access_token = text_of(parsed.get(), "access_token");
    ASSERT_EQ(token != nullptr, code == 200 && !access_token.empty());
    if (token != nullptr) {
        const cJSON *expires_in = cJSON_GetObjectItem(parsed.get(), "expires_in");
        EXPECT_EQ(number_of(token.get(), "valid_to"),
                  now + (cJSON_IsNumber(expires_in) ? 3600 : 0));
        EXPECT_EQ(text_of(token.get(), "access_token"), access_token);
    }
}
INSTANTIATE_TEST_SUITE_P(Samples, GoogleAuthRealAnswer,
                         testing::Range(0, cJSON_GetArraySize(real_answers.get())),
                         [](const auto &row) {
                             std::string id =
                                 text_of(cJSON_GetArrayItem(real_answers.get(), row.param), "id");
                             std::erase(id, '-');
                             return id;
                         });

TEST_F(GoogleAuth, TwoRequestsEachGetTheirOwnAnswer)
{
    ask();
    const fake_http_client first = http;
    velm_google_auth_request_access_token(key.get(), "scope", handler, this);
    run_actions();
    answer(200, "{\"access_token\":\"second\"}");
    EXPECT_EQ(text_of(token.get(), "access_token"), "second");
    http = first;
    answer(200, "{\"access_token\":\"first\"}");
    EXPECT_EQ(text_of(token.get(), "access_token"), "first");
    EXPECT_EQ(calls, 2);
}

TEST_F(GoogleAuth, AnAnswerAfterAReloadStillReachesItsHandler)
{
    ask();
    velm_google_auth_init(nullptr);
    answer(200, "{\"access_token\":\"t\"}");
    EXPECT_EQ(calls, 1);
    EXPECT_NE(token, nullptr);
}

TEST_F(GoogleAuth, MissingArgumentsEndTheProcess)
{
    EXPECT_DEATH(velm_google_auth_request_access_token(nullptr, "s", handler, this),
                 "velm_google_auth_request_access_token: params.private_key is null: "
                 "null reference");
    EXPECT_DEATH(velm_google_auth_request_access_token(key.get(), nullptr, handler, this),
                 "params.scope is null: null reference");
    EXPECT_DEATH(velm_google_auth_request_access_token(key.get(), "s", nullptr, this),
                 "params.response_handler is null: null reference");
}

} // namespace

#include "http_server/key_file.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "fakes/app_attest_maker.h"
#include "fakes/temporary_directory.h"

namespace {

using std::string;

class KeyFile : public testing::Test {
  protected:
    string write(const char *name, const evp_pkey_ptr &content) const
    {
        string path = directory.path(name);
        const bio_ptr file{BIO_new_file(path.c_str(), "w")};
        EXPECT_EQ(PEM_write_bio_PrivateKey(file.get(), content.get(), nullptr, nullptr, 0, nullptr,
                                           nullptr),
                  1);
        return path;
    }

    /// What is read from there is this key; null stands for none.
    static bool holds(const string &path, const evp_pkey_ptr &content)
    {
        const evp_pkey_ptr read = http_key_file_read(path.c_str());
        return content == nullptr || read == nullptr
                   ? content == read
                   : public_key_der(read.get()) == public_key_der(content.get());
    }

    temporary_directory directory;
    evp_pkey_ptr key = ec_key_make(NID_X9_62_prime256v1);
    evp_pkey_ptr other = ec_key_make(NID_X9_62_prime256v1);
};

TEST_F(KeyFile, IsReadEachTime)
{
    const string path = write("key.pem", key);
    EXPECT_TRUE(holds(path, key));
    write("key.pem", other);
    EXPECT_TRUE(holds(path, other));
}

TEST_F(KeyFile, ThatHoldsNoKeyIsNull)
{
    EXPECT_TRUE(holds(directory.path("missing.pem"), nullptr));
    EXPECT_TRUE(holds(directory.write("half.pem", "-----BEGIN PRIVATE KEY-----\nMIGH"), nullptr));
    EXPECT_NE(ERR_peek_error(), 0U); // the reason
    ERR_clear_error();
}

TEST_F(KeyFile, PreparedServesOnce)
{
    const string path = write("key.pem", key);
    http_key_file_prepare(path.c_str());
    ASSERT_TRUE(std::filesystem::remove(path));
    EXPECT_TRUE(holds(path, key));
    EXPECT_TRUE(holds(path, nullptr));
}

TEST_F(KeyFile, PreparedServesForNoOtherFile)
{
    http_key_file_prepare(write("key.pem", key).c_str());
    EXPECT_TRUE(holds(write("other.pem", other), other));
    ASSERT_TRUE(std::filesystem::remove(directory.path("key.pem")));
    EXPECT_TRUE(holds(directory.path("key.pem"), nullptr)) << "kept for longer than one reading";
}

TEST_F(KeyFile, PreparedInVainIsReadAgainAndLeavesNoErrorBehind)
{
    const string path = directory.path("late.pem");
    http_key_file_prepare(path.c_str());
    EXPECT_EQ(ERR_peek_error(), 0U);
    write("late.pem", key);
    EXPECT_TRUE(holds(path, key));
}

} // namespace

// The server side of the authenticators: the CRAM-MD5 password file on the
// boot drive, and PLAIN without a server side at load.
#include "drive.h"
#include "recorder.h"

namespace {

// Lines as c-client documents them: a user name, one tab, the secret;
// "#" lines and lines of another form are skipped.
const std::string kPasswords = "# CRAM-MD5 authentication database\n"
                               "bill\thubba-hubba\n"
                               "\n"
                               "#joe\tcommented-out\n"
                               "joe\tsecret with spaces\r\n"
                               "no tab here\n"
                               "\tnoname\n"
                               "empty\t\n"
                               "tabs\tpass\tword\n"
                               "long\t" +
                               std::string(5000, 'L') +
                               "\n"
                               "joe\tsecond-entry\n"
                               "last\tfinal";  // no line end

}  // namespace

TEST(Plain, NoServerSideAtLoad) {
    EXPECT_EQ(auth_pla.server, nullptr);
    EXPECT_NE(auth_pla.client, nullptr);
    EXPECT_STREQ(auth_pla.name, "PLAIN");
}

TEST(Md5File, SecretsByUser) {
    support::Drive drive;
    drive.write("c:\\etc\\cram-md5.pwd", kPasswords);
    struct Case {
        const char *user;
        std::string secret;  // "" for none
    } cases[] = {
        {"bill", "hubba-hubba"},
        {"joe", "secret with spaces"},
        {"tabs", "pass\tword"},
        {"long", std::string(5000, 'L')},
        {"last", "final"},
        {"Bill", ""},
        {"#joe", ""},
        {"no tab here", ""},
        {"", ""},
        {"empty", ""},
        {"nobody", ""},
        {"bil", ""},
    };
    for (const auto &c : cases) {
        char *secret = auth_md5_pwd(const_cast<char *>(c.user));
        EXPECT_EQ(secret ? std::string(secret) : "", c.secret) << c.user;
        if (secret) fs_give(reinterpret_cast<void **>(&secret));
    }
    EXPECT_EQ(auth_md5_pwd(nullptr), nullptr);
    EXPECT_EQ(auth_md5_valid(), T);
    EXPECT_NE(auth_md5.server, nullptr);
}

// Without the file there is no secret, and servers stop offering CRAM-MD5;
// a client still registers it and uses it with servers that offer it.
TEST(Md5File, MissingFile) {
    support::Drive drive;
    drive.write("c:\\mptn\\etc\\other", "");
    EXPECT_EQ(auth_md5_pwd(const_cast<char *>("bill")), nullptr);
    auth_link(&auth_md5);
    EXPECT_EQ(auth_md5.server, nullptr);
    EXPECT_NE(mail_lookup_auth_name(const_cast<char *>("CRAM-MD5"), 0), 0u);
    EXPECT_NE(auth_md5.client, nullptr);
}

// The second place is used when the first does not exist.
TEST(Md5File, SecondPlace) {
    support::Drive drive;
    drive.write("c:\\mptn\\etc\\cram-md5.pwd", "bill\tfrom-mptn\n");
    char *secret = auth_md5_pwd(const_cast<char *>("bill"));
    ASSERT_NE(secret, nullptr);
    EXPECT_STREQ(secret, "from-mptn");
    fs_give(reinterpret_cast<void **>(&secret));
    EXPECT_EQ(auth_md5_valid(), T);
}

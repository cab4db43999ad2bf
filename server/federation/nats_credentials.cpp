/*
 * Reads and checks the files that hold NATS sign-in and TLS material, and applies them to client
 * options. LoadNatsCredentials first rejects conflicting options. It then resolves each name
 * through $CREDENTIALS_DIRECTORY, reads a bounded prefix of the file, and passes the text to a
 * loader that fills NatsCredentials. Buffers that held secrets are wiped with OPENSSL_cleanse. The
 * resolved paths stored in credentials.files are what ApplyNatsCredentials gives the client when
 * connecting. The URL helpers split off any user part, so a URL carrying one is refused and never
 * shown.
 */
#include "nats_credentials.h"

#include "nkey.h"
#include "server_limits.h"

#include <openssl/crypto.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace velmora {

namespace {

// Only a bare name without '/' is looked up in the directory, and only when the variable is set
// and non-empty; otherwise the name is used as given.
std::string FoundFile(const std::string& name)
{
    const char* directory = std::getenv("CREDENTIALS_DIRECTORY");
    if (name.empty() || name.find('/') != std::string::npos || !directory || !*directory)
        return name;
    return std::string(directory) + "/" + name;
}

// Reads at most `limit` bytes of the file; returns why it cannot, or an empty string.
std::string ReadStart(const std::string& path, std::size_t limit, std::string& text)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::strerror(errno);
    // The buffer is sized to the limit, then cut to the bytes actually read.
    text.assign(limit, '\0');
    std::size_t got = 0;
    ssize_t n = 0;
    // The loop ends at end of file, at the limit, or on an error; an interrupted read is simply
    // retried.
    while (got < limit && (n = read(fd, &text[got], limit - got)) != 0) {
        if (n < 0 && errno != EINTR)
            break;
        if (n > 0)
            got += static_cast<std::size_t>(n);
    }
    // n is negative only when the loop broke on an error, and errno is read before close can
    // change it.
    const std::string reason = n < 0 ? std::strerror(errno) : "";
    close(fd);
    text.resize(got);
    return reason;
}

std::string CannotRead(const char* option, const std::string& name, const std::string& path, const std::string& reason)
{
    std::string text = "cannot read " + path + ", the file of " + option + ": " + reason;
    // The hint is added only when the name was used unchanged, has no '/', and the file was
    // missing: the case of the directory being unset.
    if (path == name && name.find('/') == std::string::npos && reason == std::strerror(ENOENT))
        text += " (a name without a / is looked up in $CREDENTIALS_DIRECTORY, which is not set)";
    return text;
}

// The file's lines, each without its line end, and without the empty lines at its end.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    // For "a\r\nb\n\n" the loop yields "a", "b" and "", and the trailing empty line is then
    // dropped, leaving "a" and "b".
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end;
        lines.push_back(text.substr(at, end - at));
        if (!lines.back().empty() && lines.back().back() == '\r')
            lines.back().pop_back();
        at = end + 1;
    }
    while (!lines.empty() && lines.back().empty())
        lines.pop_back();
    return lines;
}

// The first line that is a seed: alone in the file, or framed as NATS tools write it.
std::string SeedLine(const std::string& text)
{
    for (const std::string& line : Lines(text)) {
        const std::size_t start = line.find_first_not_of(" \t");
        // Leading blanks are skipped; the first line that then starts with SU is returned, trimmed
        // at both ends.
        if (start != std::string::npos && line.compare(start, 2, "SU") == 0)
            return line.substr(start, line.find_last_not_of(" \t") + 1 - start);
    }
    return {};
}

std::string LoadUser(const std::string& text, NatsCredentials& credentials)
{
    const std::vector<std::string> lines = Lines(text);
    // Exactly two non-empty lines are accepted; a blank line between them fails.
    if (lines.size() != 2 || lines[0].empty() || lines[1].empty())
        return "must hold two lines, the NATS user and then its password";
    credentials.user = lines[0];
    credentials.password = lines[1];
    return {};
}

std::string LoadNKey(std::string text, NatsCredentials& credentials)
{
    std::string seed = SeedLine(text);
    // Only the public key is kept; an empty result means no usable seed, and the file's path is
    // handed to the client later.
    credentials.nkey_public = UserPublicKeyOfSeed(seed);
    // text is this function's own copy, so it is wiped here as well.
    OPENSSL_cleanse(&text[0], text.size());
    OPENSSL_cleanse(&seed[0], seed.size());
    return credentials.nkey_public.empty() ? "holds no NKey seed of a user (a line of 58 characters starting SU)" : "";
}

std::string LoadCreds(const std::string& text)
{
    // Both the JWT marker and a seed line must be present.
    if (text.find("-----BEGIN NATS USER JWT-----") == std::string::npos || SeedLine(text).empty())
        return "is not a NATS credentials file: it lacks the user's JWT or its NKey seed";
    return {};
}

std::string CheckTheyGoTogether(const NatsCredentialFiles& files)
{
    // Each non-empty name counts one, so ways is the number of sign-in methods given.
    const int ways = !files.creds.empty() + !files.nkey_seed.empty() + !files.user.empty();
    if (ways > 1)
        return "--nats-creds, --nats-nkey and --nats-user-file are three ways of signing in to NATS: choose one";
    if (files.tls_cert.empty() != files.tls_key.empty())
        return "--nats-tls-cert and --nats-tls-key go together: a client certificate and its private key";
    return {};
}

// Reads the file an option names and hands its text to `load`, which says what is wrong with it.
template <typename Load>
std::string LoadFile(const char* option, const std::string& name, std::string& path, Load load)
{
    path = FoundFile(name);
    std::string text;
    // Reading one byte past the bound tells a file exactly at the bound from a longer one.
    std::string reason = ReadStart(path, kNatsCredentialFileMaxBytes + 1, text);
    if (reason.empty() && text.size() > kNatsCredentialFileMaxBytes)
        reason = "longer than " + std::to_string(kNatsCredentialFileMaxBytes) + " bytes, which no such file is";
    if (!reason.empty())
        return CannotRead(option, name, path, reason);
    reason = load(text);
    // The text is wiped whether or not the load succeeded.
    OPENSSL_cleanse(&text[0], text.size());
    return reason.empty() ? "" : path + ", the file of " + option + ", " + reason;
}

// TLS files may be long (a bundle of authorities): here they need only be there to be read.
std::string FindTlsFile(const char* option, const std::string& name, std::string& path)
{
    path = FoundFile(name);
    std::string first_byte;
    // Reading one byte is enough to prove the file exists and can be read, without loading a long
    // bundle.
    const std::string reason = ReadStart(path, 1, first_byte);
    return reason.empty() ? "" : CannotRead(option, name, path, reason);
}

// Loading TLS files into options checks them whole; a NATS connection would do the same.
std::string CheckTlsFiles(const NatsCredentials& credentials)
{
    // The credentials are applied to throwaway options, so unusable TLS files are reported at load
    // time, not at connection.
    natsOptions* options = nullptr;
    natsStatus s = natsOptions_Create(&options);
    if (s == NATS_OK)
        s = ApplyNatsCredentials(options, credentials);
    natsOptions_Destroy(options);
    if (s == NATS_OK)
        return {};
    const char* detail = nats_GetLastError(nullptr);
    return std::string("the TLS files for NATS cannot be used: ")
        + (detail && *detail ? detail : natsStatus_GetText(s));
}

// A URL as the NATS client reads it: blanks trimmed, then after the scheme everything up to the
// last '@' is the user part, whatever '/', '?' or '#' stands before it.
struct NatsUrlParts {
    std::string before;  // the scheme and "://", if any
    std::string user;    // without its '@'
    std::string rest;    // host, port and path
    bool has_user = false;
};

NatsUrlParts SplitNatsUrl(const std::string& url)
{
    const std::size_t first = url.find_first_not_of(" \t\r\n");
    const std::size_t last = url.find_last_not_of(" \t\r\n");
    const std::string trimmed = first == std::string::npos ? std::string() : url.substr(first, last - first + 1);
    NatsUrlParts parts;
    const std::size_t scheme = trimmed.find("://");
    const std::size_t begin = scheme == std::string::npos ? 0 : scheme + 3;
    parts.before = trimmed.substr(0, begin);
    const std::size_t at = trimmed.rfind('@');
    if (at == std::string::npos || at < begin) {
        parts.rest = trimmed.substr(begin);
        return parts;
    }
    parts.has_user = true;
    parts.user = trimmed.substr(begin, at - begin);
    parts.rest = trimmed.substr(at + 1);
    return parts;
}

}  // namespace

std::string LoadNatsCredentials(const NatsCredentialFiles& files, NatsCredentials& credentials)
{
    std::string error = CheckTheyGoTogether(files);
    // Resolved paths are written into credentials.files, and each step runs only while no error
    // has been found.
    NatsCredentialFiles& found = credentials.files;
    if (error.empty() && !files.user.empty())
        error = LoadFile("--nats-user-file", files.user, found.user,
            [&](const std::string& text) { return LoadUser(text, credentials); });
    if (error.empty() && !files.nkey_seed.empty())
        error = LoadFile("--nats-nkey", files.nkey_seed, found.nkey_seed,
            [&](const std::string& text) { return LoadNKey(text, credentials); });
    if (error.empty() && !files.creds.empty())
        error = LoadFile("--nats-creds", files.creds, found.creds, LoadCreds);
    if (error.empty() && !files.tls_ca.empty())
        error = FindTlsFile("--nats-tls-ca", files.tls_ca, found.tls_ca);
    if (error.empty() && !files.tls_cert.empty())
        error = FindTlsFile("--nats-tls-cert", files.tls_cert, found.tls_cert);
    if (error.empty() && !files.tls_key.empty())
        error = FindTlsFile("--nats-tls-key", files.tls_key, found.tls_key);
    // The TLS files are checked together only after each has been found.
    if (error.empty() && (!found.tls_ca.empty() || !found.tls_cert.empty()))
        error = CheckTlsFiles(credentials);
    return error;
}

natsStatus ApplyNatsCredentials(natsOptions* options, const NatsCredentials& credentials)
{
    const NatsCredentialFiles& files = credentials.files;
    natsStatus s = NATS_OK;
    // No separate seed file is given, so the client reads the seed from the credentials file
    // itself.
    if (!files.creds.empty())
        s = natsOptions_SetUserCredentialsFromFiles(options, files.creds.c_str(), nullptr);
    if (s == NATS_OK && !files.nkey_seed.empty())
        s = natsOptions_SetNKeyFromSeed(options, credentials.nkey_public.c_str(), files.nkey_seed.c_str());
    if (s == NATS_OK && !files.user.empty())
        s = natsOptions_SetUserInfo(options, credentials.user.c_str(), credentials.password.c_str());
    // A CA or a client certificate turns TLS on.
    if (s == NATS_OK && (!files.tls_ca.empty() || !files.tls_cert.empty()))
        s = natsOptions_SetSecure(options, true);
    if (s == NATS_OK && !files.tls_ca.empty())
        s = natsOptions_LoadCATrustedCertificates(options, files.tls_ca.c_str());
    if (s == NATS_OK && !files.tls_cert.empty())
        s = natsOptions_LoadCertificatesChain(options, files.tls_cert.c_str(), files.tls_key.c_str());
    return s;
}

natsStatus ConnectSignedIn(natsConnection** connection, natsOptions* options, const NatsCredentials& credentials)
{
    const bool signs = !credentials.files.creds.empty() || !credentials.files.nkey_seed.empty();
    natsStatus s = natsConnection_Connect(connection, options);
    // Only creds and NKey sign-ins retry an authentication failure, up to kNatsSignInAttempts
    // connects in all; a user and password get a single try.
    for (int attempt = 1; signs && s == NATS_CONNECTION_AUTH_FAILED && attempt < kNatsSignInAttempts; ++attempt)
        s = natsConnection_Connect(connection, options);
    return s;
}

std::string CheckUrlsCarryNoSecrets(const std::vector<std::string>& urls)
{
    for (const std::string& url : urls) {
        // Any user part is refused, with a password or without one.
        if (SplitNatsUrl(url).has_user)
            return "the NATS URL " + ShownUrl(url) + " carries a user, password or token, which the process list "
                "shows to every user of this machine: put the user and password in a file, two lines, and name it "
                "with --nats-user-file instead";
    }
    return {};
}

std::string ShownUrl(const std::string& url)
{
    const NatsUrlParts parts = SplitNatsUrl(url);
    // A URL without a user part is returned exactly as given, untrimmed.
    return parts.has_user ? parts.before + parts.rest : url;
}

}  // namespace velmora

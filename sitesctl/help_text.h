// The footer of `sitesctl --help`, which the man page is also made from (help2man turns
// each "Heading:" paragraph into a section): after the commands and their options (made in
// cli.cpp), the settings the tool reads, the files it uses, its exit statuses and a few
// examples.
#ifndef SITESCTL_HELP_TEXT_H_
#define SITESCTL_HELP_TEXT_H_

namespace sitesctl {

// Holds the fixed text around the command list: a one-line intro and a long footer kept as one raw
// string literal, whose line breaks, indents and quotes come out as typed. Nothing here is
// computed from the code that reads the settings or sets the exit status, so a new setting, a
// changed default or another exit code has to be entered by hand. Keep each heading at the left
// margin, ending in a colon, with its entries indented below it. A closing parenthesis directly
// followed by a double quote would end the literal early.
inline constexpr const char* kHelpIntro =
    "Run 'sitesctl COMMAND --help' for the options of one command.";

// After the commands and their options.
inline constexpr const char* kHelpFooter =
    R"(Environment:
  Each setting is read from the environment, else from the config file, else its default
  ('sitesctl config' shows every effective setting and where it came from).

  SITES_CONFIG_FILE         the config file of NAME=VALUE lines; a named file must exist
                            (default: $XDG_CONFIG_HOME/sites/sites.env, if present)
  CONFIG_DIR                the data directory, holding the site store user.db
                            (default: $XDG_DATA_HOME/sites, else ~/.local/share/sites)
  INNER_CONFIG_PATH         holds sites/user.sites.bin (default: CONFIG_DIR)
  USER_AGENT                the user agent for sites that set none
  SITE_DEFINITION_KEY_FILE  a file holding the site definition key
                            (default: CONFIG_DIR/site_definition.key, if present)
  SITE_DEFINITION_KEY       the key itself (a key file is safer: the environment is
                            inherited by child processes)
  SITE_DEFINITION_MAX_BYTES  the largest site definition file read (default: 268435456)
  SITE_DEFINITION_PUBKEY_FILE  a minisign public key: the site definition file must then be
                            signed by it (FILE.minisig), with a serial no lower than the
                            highest accepted (default: none, the file is not signed)
  SITE_DEFINITION_SERIAL_DIR  where the highest serial accepted per key is kept
                            (default: CONFIG_DIR/serials)
  CATALOGUE_RELOAD          how often a host's helper looks whether the site definition
                            file was replaced, in seconds, or off (default: off)

  The RATE_LIMIT_ settings, for limits shared between processes (an empty value counts as
  unset):

  RATE_LIMIT_BACKEND        where the limiters' counts live: memory, sqlite or redis
                            (default: memory, each process its own)
  RATE_LIMIT_SQLITE_PATH    the sqlite backend's file (default: CONFIG_DIR/ratelimit.db)
  RATE_LIMIT_REDIS_URL      the redis backend's server: redis://[user@]host:port/db,
                            unix:///path, or several separated by commas;
                            redis-sentinel://hosts/master, redis-cluster://seeds;
                            rediss... for TLS (default: redis://127.0.0.1:6379/0)
  RATE_LIMIT_REDIS_PASSWORD_FILE  a file holding the Redis password (default: none)
  RATE_LIMIT_REDIS_TLS_CA_FILE  CA certificates (PEM) that vouch for a TLS server
                            (default: none, the system's CA store)
  RATE_LIMIT_REDIS_TLS_CA_DIR  a directory of hashed CA certificates (default: none)
  RATE_LIMIT_REDIS_TLS_CERT_FILE  the client's certificate chain (PEM) for TLS
                            (default: none)
  RATE_LIMIT_REDIS_TLS_KEY_FILE  the client certificate's key (PEM, unencrypted)
                            (default: none)
  RATE_LIMIT_REDIS_TLS_SERVER_NAME  the name the server's certificate must hold
                            (default: the host in the URL)
  RATE_LIMIT_NAMESPACE      the prefix of the Redis keys (default: siteshelper)
  RATE_LIMIT_ON_ERROR       a check's answer while the shared store does not answer:
                            local, open, closed or raise (default: local)
  RATE_LIMIT_TIMEOUT_MS     the deadline of one call to the shared store, 1 to 60000
                            (default: 100)
  RATE_LIMIT_CLOCK          whose clock the shared store judges by: server or client
                            (default: server)
  RATE_LIMIT_PAUSE_FIRST_SECONDS  the shortest pause of a site's first reported pause;
                            0 turns the escalation off (default: 0)
  RATE_LIMIT_PAUSE_FACTOR   how much longer each further pause is, 1 to 100 (default: 2)
  RATE_LIMIT_PAUSE_MAX_SECONDS  the longest escalated pause (default: 3600)

Files:
  CONFIG_DIR/site_definition.key        the key 'sitesctl init' makes (mode 0600)
  INNER_CONFIG_PATH/sites/user.sites.bin  the site definition file the helper reads
  CONFIG_DIR/user.db                     the site store
  INNER_CONFIG_PATH/sites/user.sites.bin.minisig  its signature, when it is signed
  CONFIG_DIR/serials/KEYID.serial        the highest serial accepted for a signing key

Exit status:
  0  success
  1  failure (bad input, an unreadable file, a wrong key, a write error)
  2  usage error (unknown command or option, bad option value)
  3  not found (no such site record, indexer or file)
  4  refused: 'check --exit-status' and at least one check was refused
  5  'check --exit-status' and the shared rate limit store did not answer

Examples:
  sitesctl init                          a data directory with a new key

  sitesctl pack defs/*.yaml -o my.sites.bin --key-file my.key

  sitesctl show my.sites.bin --key-file my.key --json

  sitesctl keygen --signing --out release.key
  sitesctl pack defs/*.yaml -o my.sites.bin --sign release.key --serial 7
  sitesctl verify my.sites.bin --pubkey release.key.pub

  sitesctl site add books.example.org --limit-seconds 5

  sitesctl site set books.example.org --window 60:4 --window 2592000:25:download

  sitesctl check --exit-status books.example.org && echo go

  sitesctl site export > sites.yaml; sitesctl site import sites.yaml)";

}  // namespace sitesctl

#endif  // SITESCTL_HELP_TEXT_H_

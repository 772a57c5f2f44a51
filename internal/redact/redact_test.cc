#include "internal/redact/redact.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <string>

#include "internal/base/strings.h"
#include "internal/redact/redact_internal.h"
#include "internal/redact/rules.h"

namespace fenwyr::redact {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The examples the Part's own rules promise, exactly.
TEST(SanitizeContent, KeyValueRulesAsDocumented) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"API_KEY=abc123\n", "API_KEY= ***REDACTED***\n"},
      {"MONKEY_PATCH=abc123", "MONKEY_PATCH= ***REDACTED***"},
      {"PATH=/usr/local/bin:/usr/bin", "PATH=/usr/local/bin:/usr/bin"},
      // A masked line keeps its indentation.
      {"    password: hunter2", "    password: ***REDACTED***"},
      {"export API_KEY=abc123", "export API_KEY= ***REDACTED***"},
      {"  \"password\": \"hunter2\",\n  \"user\": \"bob\"",
       "  \"password\": \"***REDACTED***\"\n  \"user\": \"bob\""},
      {"{'token': 'abc'}", "{'token': '***REDACTED***'}"},
      {"const secret = 'abc'", "const secret = ***REDACTED***"},
      {"run --db_password=abc --verbose", "run --db_password=***REDACTED*** --verbose"},
      {"GHP_abcdefgh1234 and akiaabcdefgh12345678", "***REDACTED*** and akiaabcdefgh12345678"},
      {"AKIAABCDEFGH12345678 xoxb-12345678-abc sk-abcdefgh",
       "***REDACTED*** ***REDACTED*** ***REDACTED***"},
      // CRLF lines keep their line ends.
      {"API_KEY=abc\r\nHOST=x\r\n", "API_KEY= ***REDACTED***\r\nHOST=x\r\n"},
      // An empty secret no longer takes the next line as its value.
      {"PASSWORD=\nHOST=localhost\n", "PASSWORD=\nHOST=localhost\n"},
      {"password:\n  - item\n", "password:\n  - item\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SanitizeContent(c.in), c.want) << c.in;
  }
}

TEST(SanitizeContent, PrivateKeyBlocks) {
  const std::string body =
      "MIIEowIBAAKCAQEAu1SU1LfVLPHCozMxH2Mo4lgOEePzNm0tRgeLezV6ffAt0gun\n"
      "VTLw7onLRnrq0/IzW7yWR7QkrmBL7jTKEn5u+qKhbwKfBstIs+bMY2Zkp18gnTxK\n";
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"a\n-----BEGIN RSA PRIVATE KEY-----\n" + body + "-----END RSA PRIVATE KEY-----\nb",
       "a\n[PRIVATE KEY BLOCK REDACTED]\nb"},
      {"-----BEGIN  OPENSSH   PRIVATE KEY-----\n" + body + "-----END OPENSSH PRIVATE KEY-----",
       "[PRIVATE KEY BLOCK REDACTED]"},
      {"-----BEGIN ENCRYPTED PRIVATE KEY-----\n" + body + "-----END ENCRYPTED PRIVATE KEY-----",
       "[PRIVATE KEY BLOCK REDACTED]"},
      {"-----BEGIN PGP PRIVATE KEY BLOCK-----\n\n" + body + "-----END PGP PRIVATE KEY BLOCK-----",
       "[PRIVATE KEY BLOCK REDACTED]"},
      // The marker on a key's line: the block goes whole.
      {"key_data: -----BEGIN EC PRIVATE KEY-----\n" + body + "-----END EC PRIVATE KEY-----\n",
       "key_data: [PRIVATE KEY BLOCK REDACTED]\n"},
      // One JSON line of a service-account file.
      {"\"private_key\": \"-----BEGIN PRIVATE KEY-----\\nMIIEvQ\\n-----END PRIVATE KEY-----\\n\"",
       "\"private_key\": \"***REDACTED***\""},
      // A marker alone is left; key material cut off before its END marker is not.
      {"-----BEGIN PRIVATE KEY-----\nsee the docs", "-----BEGIN PRIVATE KEY-----\nsee the docs"},
      {"-----BEGIN RSA PRIVATE KEY-----\n" + body + "[output truncated]",
       "[PRIVATE KEY BLOCK REDACTED]\n[output truncated]"},
      // The private half of a PuTTY key file.
      {"PuTTY-User-Key-File-3: ssh-ed25519\nEncryption: none\nPublic-Lines: 1\n"
       "AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0\nPrivate-Lines: 2\n" +
           body + "Private-MAC: 6f1c\n",
       "PuTTY-User-Key-File-3: ***REDACTED***\nEncryption: none\nPublic-Lines: 1\n"
       "AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0\n[PRIVATE KEY BLOCK REDACTED]\nPrivate-MAC: 6f1c\n"},
      // Public material stays.
      {"-----BEGIN CERTIFICATE-----\n" + body + "-----END CERTIFICATE-----",
       "-----BEGIN CERTIFICATE-----\n" + body + "-----END CERTIFICATE-----"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SanitizeContent(c.in), c.want) << c.in;
  }
}

// Credentials in the formats their issuers document, with made-up values.
TEST(SanitizeContent, CredentialFormatsAreMasked) {
  struct Case {
    const char* issuer;
    const char* before;
    const char* secret;
    const char* after;
  } cases[] = {
      {"GitHub classic", R"(token ghp_)", R"(C3J27XDCG2LmlZGEONYlgCtjfIZ4SOcMz9CP)", R"()"},
      {"GitHub OAuth", R"(gho_)", R"(VNPkNa1Hedcm4pMbXDuCL1mHoOsFaQfDPrAJ)", R"()"},
      {"GitHub installation", R"(x-access-token ghs_)", R"(71fTquWoGsbeKXgzg2sye9b2Rann76dEyTzA)",
       R"()"},
      {"GitHub fine-grained", R"(github_pat_)",
       R"(eKOmXRrvftva9AW7hipTga_dDZFlRJmCGmUXiAPyhzAnar3ZLt4bnlz2MPKgcjnCqaXNv1syeefnLOpaMx)",
       R"()"},
      {"GitLab personal", R"(glpat-)", R"(xNDi9LE1Ki3ylOjt6o0N)", R"()"},
      {"GitLab deploy", R"(gldt-)", R"(pUmkVO8JmR8y4EMfAdgg)", R"()"},
      {"GitLab runner", R"(GR1348941)", R"(cG9qpVTzqA05MFsHl7Ue)", R"()"},
      {"OpenAI project", R"(sk-proj-)", R"(ioEJP2NNern66nVberACpdclsxHKifxi5CvQUSHL8iLc7bE6)",
       R"()"},
      {"Anthropic", R"(sk-ant-api03-)",
       R"(wSt9cbMOeEeUtuieeCIxVc57VVTiY96vwfRE5e32A8Yb3FKaNQyyLaMeffOhq4AUvy7VSLDCD1IfHWGb)",
       R"()"},
      {"Slack bot", R"(xoxb-)", R"(49170317974-0542938257735-zQqmOBZZW6m4nyoL6uniiFw1)", R"()"},
      {"Slack app", R"(xapp-1-)",
       R"(ACERKH24RN0-6875975104904-b904ce6087413e3b266f850f1578b5c72dc4ee60caea63367c29a80b21ead8f0)",
       R"()"},
      {"AWS access key id", R"(AKIA)", R"(NE1CL8VI4J7725FO)", R"()"},
      {"AWS session key id", R"(ASIA)", R"(279S9K769QTYNTJ8)", R"()"},
      {"AWS secret key", R"(aws_secret_access_key )", R"(I+z0oaWdfZp/lvi60ZIF8+qR38Ony1dHqceytDbK)",
       R"()"},
      {"Google API key", R"(AIza)", R"(PTF-n-pGz3cW0uABBrDSxOOyBymrEqlHXm3)", R"()"},
      {"Google OAuth secret", R"(GOCSPX-)", R"(1qzZcmzTUoRyj9nde9syxoAwuKmh)", R"()"},
      {"Google access token", R"(ya29.)",
       R"(r7jmPY72T3AVbfzx06UVZyvmbPkZyRHJouZrQV3xZAxjRM8mbTgDIMRBZxjX)", R"()"},
      {"Azure client secret", R"()", R"(GFP8Q~BpYconEG4Z.gzWbmHGJR-1m4jfXuX8v~h2)", R"()"},
      {"Azure connection string", R"(DefaultEndpointsProtocol=https;AccountName=acme;AccountKey=)",
       R"(/1KZNUK9IKLdbFfu0XgOYgOjC29GFfm7sFog16pAgTtpU4r16H1UrLqE9oNTJIyJEyFzfhbIH2denCJjluEV99==)",
       R"(;EndpointSuffix=core.windows.net)"},
      {"Azure SAS", R"(https://acme.blob.core.windows.net/c/b?sv=2022-11-02&ss=b&sig=)",
       R"(wnvvFVi13eZhCZ0N1XXnCBVqyZjxjP1MusJWV06lBPx)", R"()"},
      {"Azure SAS signature alone", R"(AZURE_SAS_SIG=')",
       R"(Ju59awr2qxPDjpLK4NFQV7FZmH%2BUzHQR1xfxRXmyqhA%3D)", R"(')"},
      {"Azure DevOps", R"(app.azure_devops_ext_pat=)",
       R"(dt4sywb5wkh7dnsipzz7fk4zri3r2wyojfljooa7lqsaj2xuid5z)", R"()"},
      {"DigitalOcean", R"(dop_v1_)",
       R"(3ea22dfe9029629fa947bab3ae8e9ea7c72bb0bcc6bc4552e9071590d292a283)", R"()"},
      {"Vault", R"(hvs.)",
       R"(Okdsm2FC_R6YSRQr-_jf0SaWl7dUbo11sFuWvPAX2LJh8NoMtwh6c9eOnzxTBE8C4xJZwN9H_ZRl9CZgBrXJhEb8V5)",
       R"()"},
      {"Doppler", R"(dp.pt.)", R"(YpTAM3kAkXujq63ZHiOVNrHIdjKXlan062j0ifwrNTH)", R"()"},
      {"Databricks", R"(dapi)", R"(3fe2906d62e61df59a9c29e2b243ce3e)", R"()"},
      {"Terraform Cloud", R"()",
       R"(a3yTTEpsKhDXa2.atlasv1.AtLWMRYlGyzWoQNJ8Q5WlnsmqwxyZe7lmDeup30jR2rAsX9Q0bZOFcHQyRN4nWAQLnu)",
       R"()"},
      {"Atlassian", R"(ATATT3)",
       R"(xGMDTszzdzkrF91QQlUI7p5rEiHvQspaKUEUvxj6eZxrNWcuz07esXpZwRqHFQgesZ-n8S00K_703poQ31dPgL3WPNiFp5FYg8nENYEiV1vC1pjmqp6aLFMdPwi45YsTDfNd6ONP-s8AzLhzOT8cwzEygnNOJ1rQ41kvCNpzIxELIVoDMxCJq)",
       R"()"},
      {"CircleCI", R"(CCIPAT_)",
       R"(OQfDeC6HeH6caMLsIqBZKf_5967580541ec0f152baf19553d7e878f7f8161e5)", R"()"},
      {"npm in .npmrc", R"(//registry.npmjs.org/:_authToken=npm_)",
       R"(ujMbMFZBGCUq2Zbeh6lKOILYUpNjdtBcSu0N)", R"()"},
      {"npm", R"(npm_)", R"(VHXqWLFfP0GkyqpkFSQ1MYDduADxSnT9ciFW)", R"()"},
      {"PyPI", R"(pypi-AgEIcHlwaS5vcmc)",
       R"(rs6faE0slYM82jeDLGpE17lDUNRBfuZhRw7YBWWgB1SFxu9AZB7N85_x_AX1)", R"()"},
      {"RubyGems", R"(rubygems_)", R"(218b8058c683b14b4730ace2ca819c7f1644169ddf48aec4)", R"()"},
      {"NuGet", R"(oy2)", R"(nr82ziy7wogsxwnicb4aten9whxpqf1hz5d5yvs5rok)", R"()"},
      {"Docker Hub", R"(dckr_pat_)", R"(Zz8vSElR2t9GNcYpUiZIgW-M8PG)", R"()"},
      {"crates.io", R"(cio)", R"(ebcwu5xKtq0Q4lPEyNv95xbKT8nXeOdN)", R"()"},
      {"Hugging Face", R"(hf_)", R"(IANAere1D4Cy96ycZiRGrtFxEbjMmroqRo)", R"()"},
      {"Stripe live", R"(sk_live_)", R"(pHa7IzapJF2PWJfN0J41SYvq)", R"()"},
      {"Stripe restricted", R"(rk_test_)", R"(wg4buZTnSzRk9m0kkvNSFZKs)", R"()"},
      {"Stripe webhook", R"(whsec_)", R"(xAsxVQIFpPpxuTl6GVi4ee0g4Tth2CGX)", R"()"},
      {"Square", R"(sq0atp-)", R"(9fu09gSGYYGGVPxQAq1qIu)", R"()"},
      {"Square access token", R"(client = Client(")",
       R"(EAAAPtYgjmUhBel31iEl2hpChYgCfrL1spNxnyVmihA_2O76UMFxFkM_R5Kjp1vR)", R"("))"},
      {"Shopify", R"(shpat_)", R"(46c9750f488d8cc4153169b3ca0f5b29)", R"()"},
      {"Twilio", R"(SK)", R"(e97cd4c694e538fd34a0848c8a72f6b8)", R"()"},
      {"SendGrid", R"(SG.)",
       R"(gtiaNkaxR9rz09e1SYhBGJ.yLF4gwdvpjITdNi7bAiUbHF-ZNm9Z0GdbsDPXVJU5TN)", R"()"},
      {"Mailgun", R"(key-)", R"(82a38a65614965b344bb5d00c1c3a605)", R"()"},
      {"Mailchimp", R"()", R"(a23adf7fd582ca5b04c16bed33ededc7)", R"(-us14)"},
      {"Linear", R"(lin_api_)", R"(yMIKcG6cHOCCsLcMd7ujIDvqVNumVEJzd39iW5Fh)", R"()"},
      {"Postman", R"(PMAK-)", R"(7543388251a8be60d6f8723e-f72f124b53a1b793d5c0ef226a6dc0aa86)",
       R"()"},
      {"Grafana", R"(glsa_)", R"(SnlXikSLDcirhq8wNNwtmaeSnVTx3tXA_6428dbd8)", R"()"},
      {"New Relic", R"(NRAK-)", R"(3I6HGW60P5HSHSF3O4YM0O2EX0V)", R"()"},
      {"Sentry", R"(sntrys_)",
       R"(K4ILbFb0VqGX1JRnnm6AlUcVdSct8jUv7O9hCcY3Dohi7ZBA/VsYmkavG8p37tcVUdnS0omMpiEqlNLT)",
       R"()"},
      {"Slack webhook", R"(https://hooks.slack.com/services/)",
       R"(TPP03DN2K/B9G3IG6JJ/KHlANN93T9hA0aojZ0hVVTyk)", R"()"},
      {"Discord webhook", R"(https://discord.com/api/webhooks/)",
       R"(489061748066413481/1Q_ArmYMIHCVk29XT3Q5ogNhuWPZCmVeOU9D_bV0naTFUVMAhOx-pSglBGI2VZlKmkYC)",
       R"()"},
      {"Discord bot", R"()", R"(M1qvcuj0jYsPsdWFdzNfJi7v.cBa91Q.jwk4rW53p4OjoTopYNoBm1PrptJ)",
       R"()"},
      {"Telegram bot", R"()", R"(760663776:AAX9nvPzbSuSWX57Ts9YPl_DHS0fGiGWFB3)", R"()"},
      {"Teams webhook", R"(https://acme.webhook.office.com/)",
       R"(webhookb2/25decf37@53941b5f/IncomingWebhook/af4eb937466b3565bab39837b0589984)", R"()"},
      {"JWT", R"()",
       R"(eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJH_jIdKJtXuqluHNg2UD95VSBISDjojManpyVNTsh.isd0sj3xlT-zn1r_yk_dlrMGQCItt2c_OvluenoMMd1)",
       R"()"},
      {"Postgres URL", R"(postgres://app:)", R"(cj1lSMH2LXWQZfax)", R"(@db.internal:5432/prod)"},
      {"Redis URL", R"(redis://:)", R"(e9Ynz1oAwvowza5XpqdL)", R"(@cache:6379/0)"},
      {"Authorization Bearer", R"(Authorization: Bearer )",
       R"(VQT6E1wztBG59CQxEHGcxNDiMQAeFlk-F4Bf1rVT)", R"()"},
      {"Authorization Basic", R"(curl -H 'Authorization: Basic )", R"(ijXr1DRAWKi8bg/eWi2usiAu)",
       R"(=' https://api.example.com)"},
      {"curl user", R"(curl -u deploy:)", R"(4F9o7uvi7ijZTu8c)", R"( https://ci.example.com/api)"},
      {"mysql password", R"(mysql -u root -p)", R"(mpiSRp42U48Q)", R"( shop)"},
      {"command-line token", R"(terraform login --token )", R"(DxxUh7rj83elUwRdhtulLhrHHI0KCW)",
       R"()"},
      {"option named for a secret", R"(deploy --aws-session-token )",
       R"(atmUdjAWtGSU8po+799NksnRH9ucAUsdMlHUvTCQCyEZDz/TddJ8HyS5SUkCnD8zRA9a9SkpXz9w3QlY7Z)",
       R"( --verbose)"},
      {".env", R"(DB_PASSWORD=)", R"(ZHq8ffPobe6tW77RGl)", R"()"},
      {".env PASS suffix", R"(SMTP_PASS=)", R"(k9vOKgsEY5MDwM)", R"()"},
      {"YAML", R"(  client_secret: )", R"(2FDcmj8ERbCWLzIdskclzV0n9bboBZ9F)", R"()"},
      {"JSON", R"(  "apiKey": ")", R"(NPeDblvaktcvq2NJxSEqNVukwj4LLNAB)", R"(",)"},
      {"INI", R"(password = )", R"(ILDqv86FoR7N)", R"()"},
      {"TOML", R"(secret_key = ")", R"(254QkDGJ6sWk7UupJLzkS8vsOgORawEJhFV7ZGPy)", R"(")"},
      {"shell export", R"(export GITHUB_TOKEN=)", R"(RaQFzrFK2OKDdfuFOEdPjbrICdfrZd)", R"()"},
      {"XML", R"(<password>)", R"(pL1zZcqm5OGgBw)", R"(</password>)"},
      {".NET appSettings", R"(<add key="StorageAccountKey" value=")",
       R"(hj+9tLORzB5MqFJMwp8MFfcR8ZiuoHKXNGxHqh30YaH/)", R"(" />)"},
      {".netrc", R"(machine api.example.com login bot password )", R"(O7FoyTwcb4kFYooPNXhS)",
       R"()"},
      {".netrc over lines", "machine api.example.com\n  login bot\n  password ",
       R"(_XlV1hYMmkRVZwP%iY0#)", R"()"},
      {"age", R"(AGE-SECRET-KEY-1)",
       R"(J71U3RLBRGVVDBS8T3DVGRN75ECG8D47PSMXP1UZEVDWS780N0P4FH1140)", R"()"},
      {"Docker config auth", R"(      "auth": ")", R"(G1blyxhtxIOIfh6h3n8yGhjaI74q2/FZ)", R"(")"},
      {"Kubernetes token", R"(    token: )", R"(E0flqFh8ZcXjY7nAF.OpQMcC0ZyGelI5AU3A53OB)", R"()"},
      {"Alibaba Cloud", R"(LTAI)", R"(7X8s51fbLtByHwiUmrCa)", R"()"},
      {"Adobe", R"(p8e-)", R"(oND5bgfTFAbGOUBwXdnYcLxQlNnVxKW3)", R"()"},
      {"Dynatrace", R"(dt0c01.)",
       R"(XSUF4L42KLL8U7MHFG1CRRVG.XS8T39NQJGH5PV8JGYK2CD0ZBKOAOD82FWBY5MCEQ39M3SNFG97K89PQG0KA2V0K)",
       R"()"},
      {"Fly.io", R"(fo1_)", R"(0iEL20MgKndrQ3FvkRoE85IaRWdsZAdw52k1J9wMHlC)", R"()"},
      {"PlanetScale", R"(pscale_tkn_)", R"(h.Wc60LO0SMJRuXf19GJlXBHs-Vo7pJ4aeHoF8f0kJz)", R"()"},
      {"Supabase", R"(sbp_)", R"(b425cb9251350449f9113a04b2566da7db79e4bc)", R"()"},
      {"Netlify", R"(nfp_)", R"(Xt17cFzwUnWPIknuABdcuVBE0kL7Axp9ucQs)", R"()"},
      {"Heroku", R"(HRKU-)", R"(5wZV-c2x4y3i6aYWGhe1XSIvsi7pi28sNpcAzSNIK3-LRcCtiroNGokke9eH)",
       R"()"},
      {"SonarQube", R"(squ_)", R"(8d062456f1480c1d10440bd0f2ea9156934543d6)", R"()"},
      {"JFrog", R"(AKCp)",
       R"(ZkHRIPLM75Zn1erQMg0LTZ816WihGBwenRGyvXZgTpjxO4BDnkJJYpvcKLgXiV3jeJxOc)", R"()"},
      {"Octopus Deploy", R"(API-)", R"(C2DKQWN3VTF14GZ8YYBLEBCVJG)", R"()"},
      {"Clojars", R"(CLOJARS_)", R"(2UQXPO29v8zO87SjAtiHrHI8MOZNKNO8GzRVlMrzUvUj0a5vYtJf4FEwT7dX)",
       R"()"},
      {"Contentful", R"(CFPAT-)", R"(0kJwocDU2FlHGzBws_P0RVC2gWOoihqoxo3KqTvmUQL)", R"()"},
      {"Prefect", R"(pnu_)", R"(K3VZD6UNn2KWz5MVMsGcXPYkUO1c0DIzOPci)", R"()"},
      {"ReadMe", R"(rdme_)",
       R"(4ax2o8jmcrmht5arq574l10mhnya0hrlronpas6m0fl0mmc8nebalxcb60u4fordiagdmg)", R"()"},
      {"Shippo", R"(shippo_live_)", R"(2742e8ff1150af0c7a1a5fb269a997d7112accd7)", R"()"},
      {"Typeform", R"(tfp_)", R"(luCz2ol5g9IjXmCeRwXhHvARtruV9uYdfy2DBTs6d9yC55jm6S1RkDOuMQy)",
       R"()"},
      {"Duffel", R"(duffel_live_)", R"(cT6LFzlvegVkCjlzWoRDOoFUQqF7tNInO_Ex3IywZY0)", R"()"},
      {"EasyPost", R"(EZAK)", R"(t3lzaEhLSZfMVZfat3Nlb3BiEUvyt6QKWZOwXyqSwWnSzjPA9uyoih)", R"()"},
      {"Flutterwave", R"(FLWSECK_TEST-)", R"(5e3a458cfa60chae13dh70d7h576ag63-X)", R"()"},
      {"Airtable", R"(patF9efoAS4jRewJ0.)",
       R"(138036b6faa47b079c0e7503e4cd9e2a711b3ce66475e3988f130e8fbb7b16ce)", R"()"},
      {"Notion", R"(secret_)", R"(5Sea8NBAc1fIGDulKYOjTtEfabut3cFEwwbVDasLo5I)", R"()"},
      {"Figma", R"(figd_)", R"(QjgiDEFHZJ66fhDntQNQEjPO5drYSFr0Gwiq0jME)", R"()"},
      {"Replicate", R"(r8_)", R"(BG5rPNWcv8uHAvosbnr070d4G3oFWkc3GMUYD)", R"()"},
      {"Groq", R"(gsk_)", R"(hjS4kbm7s0S4A3CxGOKEALWyF2utwJzedq4hwrxOaUuj6IWECMUr)", R"()"},
      {"xAI", R"(xai-)",
       R"(urH8tMPJkSfWBlkYsE3jkuMw2M5GGOBzUVnI0w2JGlci0Vgcr9C7nkCDCaHzPlRIdkp3h5vgDb2VaLZG)",
       R"()"},
      {"Perplexity", R"(pplx-)", R"(jMVX2r0Krd8sFBORf9U4Ke3ihPrnXLkGuI7wL6RsfxakVsNi)", R"()"},
      {"Pinecone", R"(pcsk_)", R"(qOEbEphZv2hvEV5ZyPxNQWsu2vxqToiGnIXmwfBbnngjCNLZoI3PLAwehVUX)",
       R"()"},
      {"LangSmith", R"(lsv2_pt_)", R"(4a92a50cbc04c055d5f7e12d85edf7cb_992330c55f)", R"()"},
      {"Mapbox", R"(sk.eyJ)", R"(OHRPEeEkjdqL6stwCo7inbezzefrcQtXwMGBetvQ.J-82dRB-8_Ks9XQtPLaYLZ)",
       R"()"},
      {"Dropbox", R"(sl.)",
       R"(31EGd7amhdbl8Vv7SpH-cazjFndEjdL5c8OhIvZGjiofnuZUI928TmIvB_-awqzkBqZsP_M73DM-hSLXyFqQR1c75Q10a_SX2515U_75W6PLi9i4tlsVtZj9rkaRGrtQ-dl2macXCMI6)",
       R"()"},
      {"Facebook", R"(EAA)",
       R"(fBGEHmnmxyEJbjKgedJrdvlqDqWUoX60hBwHXIVs2YaXSEU05773z3AYpdm040Vu1WudWqbBFMtpt9aa69LQlIzf54JgKGO2qtMRlJcVU7bK6tos6taTjvZS)",
       R"()"},
      {"X bearer", R"(AAAAAAAAAAAAAAAAAAAAA)",
       R"(MLheAAAAAAA0Uv3p%2BkQ7Zt9xW2yR%3DnV8cL4mPq1sT6uX0aB)", R"()"},
      {"Firebase server key", R"(AAAAExULUt-:APA91b)",
       R"(1wjhHrmZjzb1qe1jo-SEn70eAv3RkGAwZLDXWORQ-g86AG1uVkLlhSSUoWUXp64qiBGlvbIVNHRgrjxb4UjSfKvM6cwztgVToSq5GxustMlDa9RN059ScONtMZK2J3SrbH4bC8)",
       R"()"},
      {"Amazon MWS", R"(amzn.mws.)", R"(4dc5b70e-8e16-dbb6-ad55-15e4c87deb13)", R"()"},
      {"Sentry DSN", R"(https://)", R"(74dd45e33c6df5b565027b12e2ef7970)",
       R"(@o123456.ingest.sentry.io/42)"},
      {"OpenShift", R"(sha256~)", R"(L26n_X3e9cT90dbaT14VRx5wHPP9otjBNB6adFk6DwT)", R"()"},
      {"docker login", R"(docker login -u ci -p )", R"(Hq7vR2kLm9Zt4Xw1)",
       R"( registry.example.com)"},
      {"redis-cli", R"(redis-cli -h cache -a )", R"(p9Lw2QeRt7Yu)", R"( ping)"},
  };
  for (const auto& c : cases) {
    const std::string line = std::string(c.before) + c.secret + c.after;
    const std::string got = SanitizeContent("log: start\n" + line + "\nlog: end\n");
    EXPECT_THAT(got, Not(HasSubstr(c.secret))) << c.issuer;
    EXPECT_THAT(got, HasSubstr("***REDACTED***")) << c.issuer;
    EXPECT_THAT(got, ::testing::StartsWith("log: start\n")) << c.issuer;
    EXPECT_THAT(got, ::testing::EndsWith("\nlog: end\n")) << c.issuer;
  }
}

// Things that look like secrets and are not: they come back byte for byte.
TEST(SanitizeContent, LookAlikesStayUntouched) {
  const char* cases[] = {
      "commit 3f9c2a1e8b7d6c5f4e3d2c1b0a9f8e7d6c5b4a39",
      "Merge: 3f9c2a1 8b7d6c5",
      "sha256sum: 9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08  app.tar.gz",
      "md5: d41d8cd98f00b204e9800998ecf8427e",
      "Digest: sha256:4bcff63911fcb4448bd4fdacec207030997caf25e9bea4045fa6c8c44de311d1",
      "\"integrity\": \"sha512-8nRIaCwLqgWxGMz1mM5oGvcqq0uKTEJMHBjKVBc1P2ihr1dL6F3HRG==\",",
      "request_id=123e4567-e89b-12d3-a456-426614174000 status=200",
      "X-Request-Id: 6f1c2b8e-3f4a-4b5c-9d8e-7f6a5b4c3d2e",
      "  token_id: 6f1c2b8e-3f4a-4b5c-9d8e-7f6a5b4c3d2e",
      "session_key_hash = \"9f86d081884c7d659a2feaa0c55ad015\"",
      "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwA",
      "data:application/octet-stream;base64,AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
      "max_tokens: 4096",
      "  \"max_tokens\": 1024,",
      "token_count = len(tokens)",
      "tokenizer = AutoTokenizer.from_pretrained(\"bert-base-uncased\")",
      "const tokenCount = tokens.length;",
      "if (apiKey == null) return;",
      "id = models.AutoField(primary_key=True)",
      "sort_key: created_at",
      "token: ${{ secrets.GITHUB_TOKEN }}",
      "secret_name: prod-db-credentials-v2",
      "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl user@host",
      "git clone git@github.com:acme/widgets.git",
      "listening on http://[::1]:8080/ and http://localhost:3000/",
      "keyboard_layout: us",
      "    def get_token(self, refresh: bool = False) -> str:",
      "disk-usage: 512M of 2G",
      "public_key: ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAABAQC7",
      "  token: string;",
      "def login(user: str, password: str) -> Session:",
      "client = Client(token=token, timeout=30)",
      "  \"password_min_length\": 8,",
      "\"password\": \"\",",
      "const token = await getToken(request);",
      "tokenizer: cl100k_base",
      "generate --max-token 4096 --no-password --verbose",
      "gh auth login --with-token < token.txt",
      "output_path=/tmp/out file_path: src/main.cc",
      // A weak name's dotted code stays; a dotted token is no code (see the credential table).
      "token = settings.auth.current_token",
      "next?cursor=eyJpZCI6MTJ9%3D&limit=50",
  };
  for (const char* c : cases) {
    EXPECT_EQ(SanitizeContent(c), c);
  }
}

// A strong name masks its value whatever the value looks like: punctuation, a placeholder in
// angle brackets, a literal that reads like code, a fallback written into code.
TEST(SanitizeContent, StrongNamesMaskWhateverTheValue) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"DB_PASSWORD=$ecr3tP4ssw0rd", "DB_PASSWORD= ***REDACTED***"},
      {"password=Summer(2024)!", "password= ***REDACTED***"},
      {"API_KEY=<k3yV4lue>", "API_KEY= ***REDACTED***"},
      {"password = $ecret(42)", "password= ***REDACTED***"},
      {"secret: *st&r^c%ret", "secret: ***REDACTED***"},
      {"  client_secret: '#hash!'", "  client_secret: ***REDACTED***"},
      {"X-Auth-Token: abc$def(ghi)", "X-Auth-Token: ***REDACTED***"},
      {"access_token=abc$def", "access_token= ***REDACTED***"},
      {"Cookie: sid=7dF3(q)!", "Cookie: ***REDACTED***"},
      {"if (password === \"hunter2\") {", "if (password =***REDACTED*** {"},
      {"run --db-password=$ecret(1) --verbose", "run --db-password=***REDACTED*** --verbose"},
      {"mysql --password='P@ss(1)' shop", "mysql --password=***REDACTED*** shop"},
      {"deploy --token \"Summer(2024)!\"", "deploy --token \"***REDACTED***\""},
      {"api_key = os.getenv(\"API_KEY\", \"k3y-19x\")", "api_key= ***REDACTED***"},
      {"password = get(\"pw\") or \"hunter2\"", "password= ***REDACTED***"},
      {"secret = decrypt(\"gAAAAABlZ3Qk9vXq2Lm8Rt\")", "secret= ***REDACTED***"},
      {"password: hunter2 is the default", "password: ***REDACTED***"},
      // Nothing to hide: empty, a literal, a type, a setting about a password.
      {"password: \"\"", "password: \"\""},
      {"password: null", "password: null"},
      {"def login(user: str, password: str) -> Session:",
       "def login(user: str, password: str) -> Session:"},
      {"password_min_length: 8", "password_min_length: 8"},
  };
  for (const auto& c : cases) EXPECT_EQ(SanitizeContent(c.in), c.want) << c.in;
}

// Code that names a secret without holding one, and sentences that put a colon after the word:
// masking them would corrupt code the agent edits and words a person reads.
TEST(SanitizeContent, NamesOfSecretsWithoutOneStay) {
  const char* cases[] = {
      "password = getpass.getpass(\"Password: \")",
      "secret = os.environ[\"APP_SECRET\"]",
      "api_key = load_key(path)",
      "    self.api_key = api_key",
      "db_password = args.db_password",
      "Password: Enter the one from the welcome mail",
      "token = await fetch_token(session, scope=\"read\");",
      "$password = $_POST['password'];",
      "private_key = open(\"key.pem\").read()",
      "client_secret: ${CLIENT_SECRET}",
      "password: !vault |",
      ":api_key => ENV['API_KEY'],",
      "DATABASE_URL=postgres://app@db.internal:5432/shop",
      "Top secret: do not share this document",
      "Expected token: ')' at line 4",
      "Note - password: must be 12 characters",
      "error: get valid access token: not logged in",
      "read api key: permission denied, see the docs",
      "The token is valid for 24 hours; your password was reset.",
  };
  for (const char* c : cases) EXPECT_EQ(SanitizeContent(c), c);
}

// What the look-alike rules must not let through: a password after "password" and a blank in
// running text, passphrases of common words, punctuation under a strong name, "$" and a name
// with digits; and forms the rules missed: a key with blanks in its quotes, a provider's key
// after its name, a token glued to a word, Bundler's and Docker's credentials, a value that
// begins with ".", a typed default, curl's user option on any line and among short options.
TEST(SanitizeContent, SecretsThatLookAlikeRulesKept) {
  struct Case {
    const char* in;
    const char* secret;
  } cases[] = {
      {"login with password Tr0ub4dor-Horse-Battery-9 and go", "Tr0ub4dor-Horse-Battery-9"},
      {"login with password Xk9#mQ2$vL7!pR4z and go", "Xk9#mQ2$vL7!pR4z"},
      {"then use passphrase Qv7!wz3Kp0 for the key", "Qv7!wz3Kp0"},
      {"password: the quick brown fox jumps 42", "quick brown fox"},
      {"passphrase: a lovely day in spring 1987", "lovely day"},
      {"password: to be or not to be", "to be or not"},
      {"password: we are the champions 1", "the champions"},
      {"  key_passphrase: never gonna give you up 1987", "gonna give"},
      {"password: \"!@#$%^&*()\"", "!@#$%^&*()"},
      {"password: %$#@!&*()_+", "%$#@!&*()"},
      {"PASSWORD=$ABCD1234EFGH", "ABCD1234EFGH"},
      {"password: $K9X2P7QWZ4", "K9X2P7QWZ4"},
      {"PGPASSWORD=$ABCD1234EFGH psql -h db", "ABCD1234EFGH"},
      {"{\" password\": \"Zq8vP2mK9x\"}", "Zq8vP2mK9x"},
      {"{\"api_key \": \"Zq8vP2mK9x\", \"region\": \"eu\"}", "Zq8vP2mK9x"},
      {"$config[\"newrelic_key\"] => \"NRAK-7Q2M9X4K1P8W3Z6V5B0N2C7L4\",",
       "7Q2M9X4K1P8W3Z6V5B0N2C7L4"},
      {"$config[\"cache_token\"] => \"c9f2e8a1b7d64f30a5e9\",", "c9f2e8a1b7d64f30a5e9"},
      {"const key = env.lob_api_key || \"live_8f3a2b1c9d0e7f6a5b4c3d2e1f0a9b8c7d6\";",
       "8f3a2b1c9d0e7f6a5b4c"},
      {"gocardless> live_aqaPMlbY8g06cvQO0BNGYh1Oa5ZYaCtZ3v79BC22", "aqaPMlbY8g06cvQO0BNG"},
      {"xxxxghp_BEDfZxKIUhf9rPEdQbHadunSurBaoahiOuWL", "BEDfZxKIUhf9rPEdQbHa"},
      {"got tokenvalueglpat-k7_HzIm5OkZIIZqRTmkc from the vault", "k7_HzIm5OkZIIZqRTmkc"},
      {"BUNDLE_ENTERPRISE__CONTRIBSYS__COM=user:pass", "user:pass"},
      {"export BUNDLE_GEMS__EXAMPLE__COM=\"deploy:Zq8vP2mK9x\"", "Zq8vP2mK9x"},
      {"{\"auths\":{\"registry.example.com\":{\"auth\":\"Y2ktYm90OnpUXi1yZkdCRjlCUVVtM2dhNDgj\"}}}",
       "Y2ktYm90OnpUXi1yZkdC"},
      {"generic_api_key: \".I07wmK9x2Zq8vP2mK9xLL7aQ\"", "I07wmK9x2Zq8vP2mK9x"},
      {"    password: str = \"hunter2hunter2\"", "hunter2hunter2"},
      {"    api_token: Optional[str] = \"Zq8vP2mK9x\"", "Zq8vP2mK9x"},
      {"#!/bin/sh\nset -e\ncurl -u admin:Zq8vP2mK9x https://ci.example.com", "Zq8vP2mK9x"},
      {"echo a\r\n  -u admin:Zq8vP2mK9x \\\r\n", "Zq8vP2mK9x"},
      {"echo deploy\ncurl -su deploy:Zq8vP2mK9x https://x", "Zq8vP2mK9x"},
      {"curl -ku deploy:Zq8vP2mK9x https://x", "Zq8vP2mK9x"},
      {"x\ny\ncurl -vu deploy:Zq8vP2mK9x https://x", "Zq8vP2mK9x"},
      {"curl -fsSLu admin:Zq8vP2mK9x https://x", "Zq8vP2mK9x"},
      {"login with password velvet-orbit-maple42 and go", "velvet-orbit-maple42"},
      {"MYKEYAKIAIOSFODNN7EXAMPLQ", "IOSFODNN7EXAMPLQ"},
      {"bundle config set --global gems.contribsys.com deploy:Zq8vP2mK9x", "Zq8vP2mK9x"},
      {"    val apiKey: String = \"Zq8vP2mK9xLL7\"", "Zq8vP2mK9xLL7"},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(SanitizeContent(c.in), Not(HasSubstr(c.secret))) << c.in;
  }
  // The forms keep what stands around the value.
  EXPECT_EQ(SanitizeContent("login with password Tr0ub4dor-Horse-Battery-9 and go"),
            "login with password ***REDACTED*** and go");
  EXPECT_EQ(SanitizeContent("{\" password\": \"Zq8vP2mK9x\"}"),
            "{\" password\": \"***REDACTED***\"}");
}

// Their look-alikes: a placeholder, a variable's name, a message after a key, words after
// "password", a test's name, Bundler's settings, a type without a default, options that only
// end in "u".
TEST(SanitizeContent, LookAlikesOfThoseFormsStay) {
  const char* cases[] = {
      "password: ********",
      "password: \"********\"",
      "SMTP_PASSWORD=xxxxxxxx",
      "PASSWORD=$DB_PASSWORD",
      "PGPASSWORD=$PGPASS psql -h db",
      "password: ${DB_PASSWORD_2}",
      "password: must be 12 characters or more",
      "Password: Enter the one from the welcome mail",
      "token: not logged in",
      "Reset your password before the next login.",
      "the password field is required",
      "login with password authentication and go",
      "def test_live_reload_keeps_open_connections_alive():",
      "BUNDLE_PATH: \"vendor/bundle\"",
      "BUNDLE_JOBS=4",
      "    password: str = Field(..., min_length=12)",
      "    password: Optional[str] = None",
      "docker run --rm -u 1000:1000 app",
      "curl -su \"$CI_USER:$CI_TOKEN\" https://ci.example.com",
      "ps -eu root:root",
      "{\"auths\":{\"registry.example.com\":{}}}",
      "Expected token: ')' at line 4",
      "password reset-link-2024 sent to your mail",
      "The password Manager2000 app",
      "password: must be at least 8",
      "api_key: $API_KEY_V2",
      "password: $DB_PASSWORD_2",
      "password: the user's password",
      "token: an access token for the API",
  };
  for (const char* c : cases) EXPECT_EQ(SanitizeContent(c), c);
}

// Secrets that no key names: a sentence names them, their place in a call, their own syntax
// (database credentials, a password input, a command's options), or their issuer's format.
TEST(SanitizeContent, SecretsWithoutAKeyName) {
  struct Case {
    const char* in;
    const char* secret;
  } cases[] = {
      {"the secret key is wJalrXUtnFEMI/K7MDENG/bPxRfiCYzEXAMPLEKEY", "wJalrXUtnFEMI"},
      {"Your API key for staging was 9f8e7d6c5b4a39281706f5e4d3c2b1a0.", "9f8e7d6c5b4a3928"},
      {"client = Client(\"AC0123456789abcdef0123456789abcdef\", "
       "\"f3a9c8e7d6b5a4f3e2d1c0b9a8f7e6d5\")",
       "f3a9c8e7d6b5"},
      {"s3 = boto3.client('s3', 'AKIAIOSFODNN7EXAMPL1', 'wJalrXUtnFEMI/K7MDENG/bPxRfiCY1XAMPLEK')",
       "wJalrXUtnFEMI"},
      {"The password for the admin account was Xk9mPq2vL7zW.", "Xk9mPq2vL7zW"},
      {"mc = Minio(\"play.min.io\", \"Q3AM3UQ867SPQQA43P2F\", "
       "\"zuf+tfteSlswRu7BJ86wekitnifILbZam1KYY3TG\")",
       "zuf+tfteSlsw"},
      {"<input type=\"password\" defaultValue=\"Hunter2Secret!\" />", "Hunter2Secret!"},
      {"db.internal:5432:shop:app:Xk9#mPq2vL7z", "Xk9#mPq2vL7z"},
      {"*:*:*:postgres:hunter2pass", "hunter2pass"},
      {"CREATE USER 'app'@'%' IDENTIFIED BY 'S3cr3t!pass';", "S3cr3t!pass"},
      {"ALTER USER scott IDENTIFIED BY tiger42x;", "tiger42x"},
      {"ALTER ROLE app WITH LOGIN PASSWORD 'm8Kq2pLz9x';", "m8Kq2pLz9x"},
      {"CREATE USER bob PASSWORD 'm8Kq2pLz9x' VALID UNTIL '2027-01-01';", "m8Kq2pLz9x"},
      {"SET PASSWORD FOR 'bob'@'localhost' = PASSWORD('Zq8vP2mK9x');", "Zq8vP2mK9x"},
      {"<input type=\"password\" name=\"pw\" value=\"Hunter2Secret!\">", "Hunter2Secret!"},
      {"<input value='Hunter2Secret!' class=\"f\" type=password>", "Hunter2Secret!"},
      {"<input type=\"hidden\" name=\"db_password\" value=\"Hunter2Secret!\">", "Hunter2Secret!"},
      {"page.fill('input[name=\"password\"]', 'Zq8vP2mK9x')", "Zq8vP2mK9x"},
      {"driver.find_element(By.ID, \"password\").send_keys(\"Zq8vP2mK9x\")", "Zq8vP2mK9x"},
      {"mysql -h db -uroot -pZq8vP2mK9x shop", "Zq8vP2mK9x"},
      {"sshpass -p 'Zq8vP2mK9x' ssh deploy@host", "Zq8vP2mK9x"},
      {"curl -uadmin:Zq8vP2mK9x https://x", "Zq8vP2mK9x"},
      {"curl --proxy-user bob:Zq8vP2mK9x https://x", "Zq8vP2mK9x"},
      // The option begins a line whose first key stands after it.
      {"curl \\\n-u admin:Zq8vP2mK9x -d token=abc1 https://x", "Zq8vP2mK9x"},
      {"sqlcmd -S db -U sa -P 'Zq8vP2mK9x' -Q \"select 1\"", "Zq8vP2mK9x"},
      {"mongosh \"mongodb://h\" -u admin -p Zq8vP2mK9x", "Zq8vP2mK9x"},
      {"ldapsearch -x -D cn=admin,dc=ex -w Zq8vP2mK9x -b dc=ex", "Zq8vP2mK9x"},
      {"openssl pkcs12 -export -in c.pem -passout pass:Zq8vP2mK9x -out c.p12", "Zq8vP2mK9x"},
      {"keytool -importkeystore -srcstorepass Zq8vP2mK9x -destkeypass x", "Zq8vP2mK9x"},
      {"gpg --batch --passphrase Zq8vP2mK9x -d f.gpg", "Zq8vP2mK9x"},
      {"7z a -pZq8vP2mK9x backup.7z dir", "Zq8vP2mK9x"},
      {"smbclient //srv/share -U bob%Zq8vP2mK9x", "Zq8vP2mK9x"},
      {"htpasswd -bc /etc/nginx/.htpasswd admin Zq8vP2mK9x", "Zq8vP2mK9x"},
      {"mysqladmin -u root password Zq8vP2mK9x", "Zq8vP2mK9x"},
      {"rabbitmqctl add_user app Zq8vP2mK9x", "Zq8vP2mK9x"},
      {"xfreerdp /v:host /u:bob /p:Zq8vP2mK9x", "Zq8vP2mK9x"},
      {"A3-ASWWYB-798JRY-LOVKW-KZB2S-AE9XK-AMZJH", "798JRY"},
      {"ops_"
       "eyJzaWduSW5BZGRyZXNzIjoibXkuMXBhc3N3b3JkLmNvbSIsInVzZXJBdXRoIjp7Im1ldGhvZCI6IlNSUGctNDA5"
       "NiIsImFsZyI6IlBCRVMyZy1IUzI1NiIsIml0ZXJhdGlvbnMiOjY1MDAwMCwic2FsdCI6IjEyMyJ9fQ",
       "c2lnbkluQWRkcmVzcyI6"},
      {"vault login s.Fk9ZqvJ8nPm2Lx4R7tW1yB3c", "Fk9ZqvJ8nPm2Lx4R"},
      {"GITLAB_SESSION_COOKIE=_gitlab_session=0123456789abcdef0123456789abcdef",
       "0123456789abcdef"},
  };
  for (const auto& c : cases) {
    const std::string out = SanitizeContent(c.in);
    EXPECT_THAT(out, Not(HasSubstr(c.secret))) << c.in;
  }
  // Their look-alikes: a uid:gid pair, a MAC address, a clock time, an empty or unnamed field.
  const char* kept[] = {
      "docker run -u 1000:1000 image",
      "docker run --name mongo -p 27017:27017 mongo:7",
      "ether 00:1a:2b:3c:4d:5e",
      "10:15:22 INFO started",
      "<input type=\"password\" name=\"password\" value=\"\">",
      "SESSION_COOKIE_SAMESITE = \"Lax\"",
      "SESSION_COOKIE_AGE = 1209600",
      "the key is in the drawer",
      "  * Problems identified by Coverity in the reftable code have been",
      "    source = new EventSource(\"/_bridge/events?token=\" + token);",
      "const m = /(?:^#|&)token=([0-9a-fA-F]+)/.exec(location?.hash ?? '');",
      "        \"cookie-signature\": \"^1.2.1\",",
      "curl -u \"$USER:$API_TOKEN\" https://x",
      "mysql --password \"$DB_PASSWORD\" shop",
  };
  for (const char* k : kept) EXPECT_EQ(SanitizeContent(k), k);
}

// Forms whose key stands where the line rules do not look, and secrets that span lines.
TEST(SanitizeContent, FormsAroundTheKey) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"define('DB_PASSWORD', 'Xy7#pq!');", "define('DB_PASSWORD', '***REDACTED***');"},
      {"define( \"AUTH_SECRET_KEY\" , \"v8f(k)s\" );",
       "define( \"AUTH_SECRET_KEY\" , \"***REDACTED***\" );"},
      {"    'secret_key' => \"sk_abcdef123456789\",", "    'secret_key' => \"***REDACTED***\","},
      {"$db = ['password' => 'hunter2', 'host' => 'db'];",
       "$db = ['password' => '***REDACTED***', 'host' => 'db'];"},
      {"$config['db_password'] = 'Xy7pq';", "$config['db_password'] = '***REDACTED***';"},
      {"os.environ[\"API_KEY\"] = \"k-19x\"", "os.environ[\"API_KEY\"] = \"***REDACTED***\""},
      {"token = process.env.T || \"abc123xyz\"", "token= ***REDACTED***"},
      {"test -n \"$X\" || API_KEY=k3y ./run", "test -n \"$X\" || API_KEY=***REDACTED*** ./run"},
      {"echo hi >PASSWORD=hunter2", "echo hi >PASSWORD=***REDACTED***"},
      {"psql -W ${PGPASSWORD:-hunter2}", "psql -W ${PGPASSWORD:***REDACTED***}"},
      {"run ${API_TOKEN:-k7Qz9x}", "run ${API_TOKEN:***REDACTED***}"},
      {"API Key: 7f3a9c2e1b", "API Key: ***REDACTED***"},
      {"  - Secret Access Key = wJalrXUtnFEMI/K7MDENG", "  - Secret Access Key = ***REDACTED***"},
      {"Reset Password Link: https://example.com/r/1",
       "Reset Password Link: https://example.com/r/1"},
      {"\"password\": \"it's \\\"quoted\\\"\"", "\"password\": \"***REDACTED***\""},
      // A JWT encoded once more.
      {"token: ZXlKaGJHY2lPaUpJVXpJMU5pSXNJblI1Y0NJNklrcFhWQ0o5LmV5SnpkV0lp",
       "token: ***REDACTED***"},
      {"x ZXlKaGJHY2lPaUpJVXpJMU5pSXNJblI1Y0NJNklrcFhWQ0o5 y", "x ***REDACTED*** y"},
      // The first line of an OpenSSH key's body, alone.
      {"b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAMwAAAAtzc2gtZW", "***REDACTED***"},
  };
  for (const auto& c : cases) EXPECT_EQ(SanitizeContent(c.in), c.want) << c.in;
}

TEST(SanitizeContent, SecretsThatSpanLines) {
  const std::string body =
      "b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAMwAAAAtzc2gtZW\n"
      "QyNTUxOQAAACDrYGh7d0Q2G5k7X9PpkmOaJ8t6nL1yZ9QyJ5k8vR3fTwAAAJiWq3h8lqt4\n"
      "lqt4eAAAAAtzc2gtZWQyNTUxOQAAACDrYGh7d0Q2G5k7X9PpkmOaJ8t6nL1yZ9QyJ5k8vR\n"
      "3fTwAAAEDx2hY8XyZ7q4W8p3b6Tt0eN2kR5vLmY1uQ9cJ0aFzH3+tgaHt3RDYbmTtf0+mS\n"
      "Y5on\n";
  const std::string key = "[PRIVATE KEY BLOCK REDACTED]\n";
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"a key cut before its end, with a short last line",
       "-----BEGIN OPENSSH PRIVATE KEY-----\n" + body + "[output truncated]",
       "[PRIVATE KEY BLOCK REDACTED]\n[output truncated]"},
      {"a key whose beginning was cut off (a tail, an offset read)",
       body.substr(body.find('\n') + 1) + "-----END OPENSSH PRIVATE KEY-----\nafter\n",
       key + key + key + key + key + "after\n"},
      {"wrapped key material without markers, 24 characters a line",
       "  YXNkZmFzZGZhc2RmYXNkZmFz\n  ZGZhc2RmYXNkZmFzZGZhc2Rm\n  YXNkZjEyMzQ1Njc4OTBBQkNE\n  "
       "RUY=\n",
       "  " + key + "  " + key + "  " + key + "  " + key},
      {"a Kubernetes Secret in YAML: every data value, whatever its key",
       "apiVersion: v1\ndata:\n  .dockerconfigjson: eyJhdXRocyI6e30=\n  username: YWRtaW4=\n"
       "kind: Secret\nmetadata:\n  name: db\n",
       "apiVersion: v1\ndata:\n  .dockerconfigjson: ***REDACTED***\n  username: ***REDACTED***\n"
       "kind: Secret\nmetadata:\n  name: db\n"},
      {"stringData, a list of Secrets, and a flow map",
       "items:\n- apiVersion: v1\n  kind: Secret\n  stringData:\n    host: db\n  data: {a: YQ==}\n",
       "items:\n- apiVersion: v1\n  kind: Secret\n  stringData:\n    host: ***REDACTED***\n"
       "  data: ***REDACTED***\n"},
      {"a Kubernetes Secret in JSON",
       "{\n  \"data\": {\n    \"host\": \"ZGI=\",\n    \"user\": \"YWRtaW4=\"\n  },\n"
       "  \"kind\": \"Secret\"\n}",
       "{\n  \"data\": {\n    \"host\": \"***REDACTED***\",\n    \"user\": \"***REDACTED***\"\n  "
       "},\n"
       "  \"kind\": \"Secret\"\n}"},
  };
  for (const auto& c : cases) EXPECT_EQ(SanitizeContent(c.in), c.want) << c.name;

  // Look-alikes across lines: another kind's data, hashes one per line, a certificate's body, a
  // public key's armored body, data as base64 writes it (76 a line).
  const char* kept[] = {
      "-----BEGIN PGP PUBLIC KEY BLOCK-----\nVersion: GnuPG v2\n\n"
      "mQENBFzJ3dQBCADJ7xkQ2vL9pR4mT8sW1nY6bE3fH5jK0aZ2cX7uV9qB4iO1lP3r\n"
      "tG6hN8wM2eD5yF1kS4jA7bC0xU3vI9oQ2pL6nR8mT1sW4yE7hK0fB3gJ6aZ9cX2u\n"
      "V5qO8iL1pN4rG7tM0hD3wS6yA9kF2jB5cE8xU1vQ4oZ7nI0lR3pT6mW9sY2eH5f\n"
      "=Xy7q\n-----END PGP PUBLIC KEY BLOCK-----\n",
      "bWF0ZXJpYWwgdGhhdCBpcyBub3QgYSBrZXkgYnV0IGEgcmVwb3J0IGVuY29kZWQgYnkgYmFzZTY0\n"
      "IGF0IHNldmVudHkgc2l4IGNoYXJhY3RlcnMgYSBsaW5lIGFzIHRoZSB0b29sIGRvZXMgYnkgZGVm\n"
      "YXVsdCwgbGlrZSBNSU1FIGJvZGllcyBhbmQgZW1haWwgYXR0YWNobWVudHMgYXJlIHdyaXR0ZW4u\n"
      "Cg==\n",
      "kind: ConfigMap\ndata:\n  host: ZGI=\n",
      "3f9c2a1e8b7d6c5f4e3d2c1b0a9f8e7d6c5b4a39\n3f9c2a1e8b7d6c5f4e3d2c1b0a9f8e7d6c5b4a38\n"
      "3f9c2a1e8b7d6c5f4e3d2c1b0a9f8e7d6c5b4a37\n",
      "-----BEGIN "
      "CERTIFICATE-----\nMIIDdzCCAl+gAwIBAgIEAgAAuTANBgkqhkiG9w0BAQUFADBaMQswCQYDVQQGEwJJ\n"
      "RTESMBAGA1UEChMJQmFsdGltb3JlMRMwEQYDVQQLEwpDeWJlclRydXN0MSIwIAYD\n"
      "VQQDExlCYWx0aW1vcmUgQ3liZXJUcnVzdCBSb290MB4XDTAwMDUxMjE4NDYwMFoX\n-----END "
      "CERTIFICATE-----\n",
  };
  for (const char* k : kept) EXPECT_EQ(SanitizeContent(k), k);
}

// A terminal's lines arrive one at a time; the masker remembers what earlier lines said.
TEST(LineMasker, RemembersWhatEarlierLinesSaid) {
  const std::vector<std::pair<std::string, std::string>> stream = {
      {"$ cat deploy/key", "$ cat deploy/key"},
      {"-----BEGIN OPENSSH PRIVATE KEY-----", "[PRIVATE KEY BLOCK REDACTED]"},
      {"QyNTUxOQAAACDrYGh7d0Q2G5k7X9PpkmOaJ8t6nL1yZ9QyJ5k8vR3fTwAAAJiWq3h8lqt4",
       "[PRIVATE KEY BLOCK REDACTED]"},
      {"Y5on", "[PRIVATE KEY BLOCK REDACTED]"},
      {"-----END OPENSSH PRIVATE KEY-----", "[PRIVATE KEY BLOCK REDACTED]"},
      {"$ kubectl get secret db -o yaml", "$ kubectl get secret db -o yaml"},
      {"data:", "data:"},
      {"  tls.crt: LS0tLS1CRUdJTg==", "  tls.crt: ***REDACTED***"},
      {"  note: plain words", "  note: plain words"},
      {"kind: Secret", "kind: Secret"},
      {"DB_PASSWORD=$ecret(1)\r", "DB_PASSWORD= ***REDACTED***\r"},
      {"lqt4eAAAAAtzc2gtZWQyNTUxOQAAACDrYGh7d0Q2G5k7X9PpkmOaJ8t6nL1yZ9QyJ5k8vR", "***REDACTED***"},
      {"done", "done"},
  };
  LineMasker masker;
  for (const auto& [in, want] : stream) EXPECT_EQ(masker.Mask(in), want) << in;
}

// What the whole text masks across lines, a stream of its lines masks too: a terminal or a search
// shows the password line of a .netrc entry written over lines, and the short last line of a
// PuTTY key's private half.
TEST(LineMasker, MasksWhatTheWholeTextMasksAcrossLines) {
  std::string secret = "Qz";
  for (unsigned x = 20261220; secret.size() < 18; x = x * 1103515245 + 12345) {
    secret.push_back(
        "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789%#_"[(x >> 16) % 60]);
  }
  const std::string material(64, 'A');
  // Key material is base64.
  std::string encoded = secret;
  for (char& c : encoded) c = std::isalnum(static_cast<unsigned char>(c)) ? c : 'x';
  const std::string encoded_line =
      "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWZnaGlqa2xtbm9wcXJzdHV2";
  const std::vector<std::string> texts = {
      "cat > ~/.netrc <<EOF\nmachine git.example.com\n  login ci-bot\n  password " + secret +
          "\nEOF",
      "machine a.example.com\r\naccount ops\r\nport 443\r\npassword " + secret + "\r\ndone",
      "PuTTY-User-Key-File-3: ssh-ed25519\nPrivate-Lines: 2\n" + material + "\n" + secret +
          "\nPrivate-MAC: 00",
      // The body wrapped again: more lines than its count, the rest after the counted ones.
      "PuTTY-User-Key-File-2: ssh-rsa\nPrivate-Lines: 1\n" + encoded_line + "\n" + encoded_line +
          "\n" + encoded + "\nPrivate-MAC: 00",
  };
  for (const std::string& text : texts) {
    const std::string& hidden = text.find(encoded) != std::string::npos ? encoded : secret;
    ASSERT_THAT(SanitizeContent(text), Not(HasSubstr(hidden))) << text;
    LineMasker masker;
    for (std::string_view rest = text; !rest.empty();) {
      const size_t nl = rest.find('\n');
      const std::string_view line = rest.substr(0, nl);
      EXPECT_THAT(masker.Mask(line), Not(HasSubstr(hidden))) << text;
      rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    }
  }
}

TEST(SanitizeContent, TextWithoutSecretsComesBackByteForByte) {
  std::string text = "plain line\n\n\r\n\t tabs and \xff\xfe bytes \xc3\xa9 utf-8\n";
  text += std::string("nul\0inside\n", 11);
  text += "key points: none\nno newline at the end";
  EXPECT_EQ(SanitizeContent(text), text);
  EXPECT_EQ(SanitizeContent(""), "");
  // Secret and non-secret lines side by side: only the secret changes.
  EXPECT_EQ(SanitizeContent("a\xff\nTOKEN=\xff\xfeq\nb\xfe"),
            "a\xff\nTOKEN= ***REDACTED***\nb\xfe");
  EXPECT_EQ(SanitizeTextForDisplay("API_KEY=x"), SanitizeContent("API_KEY=x"));
}

// Text a hostile peer could shape to make the work grow with the square of its size: a flood of
// BEGIN markers with or without a distant END, .netrc entries without a password, and one
// enormous dotted key.
TEST(SanitizeContent, FloodsStayLinear) {
  std::string begins;
  for (int i = 0; i < 50000; ++i) begins += "-----BEGIN RSA PRIVATE KEY-----\n";
  EXPECT_EQ(SanitizeContent(begins), begins);
  const std::string closed = begins + "-----END RSA PRIVATE KEY-----\n";
  EXPECT_EQ(SanitizeContent(closed), "[PRIVATE KEY BLOCK REDACTED]\n");
  std::string certs;
  for (int i = 0; i < 50000; ++i) certs += "-----BEGIN CERTIFICATE-----\n";
  certs += "-----END PRIVATE KEY-----\n";
  EXPECT_EQ(SanitizeContent(certs), certs);
  std::string machines;
  for (int i = 0; i < 50000; ++i) machines += "machine m login u\n";
  EXPECT_EQ(SanitizeContent(machines), machines);
  std::string dotted;
  for (int i = 0; i < 200000; ++i) dotted += "a.";
  dotted += "token=abc123";
  EXPECT_THAT(SanitizeContent(dotted), ::testing::EndsWith("token=***REDACTED***"));
}

// A pattern that does not compile would match nothing and let its secrets through unnoticed.
TEST(Rules, EveryPatternCompiles) {
  RE2::Options opts;
  opts.set_encoding(RE2::Options::EncodingLatin1);
  opts.set_log_errors(false);
  std::vector<std::string> patterns = {AssignPattern(),  QuotedKeyPattern(),   InlinePairPattern(),
                                       LineEqPattern(),  LineColonPattern(),   LineExportPattern(),
                                       kPemBlockPattern, kPemBeginPattern,     kPemEndPattern,
                                       ScreenPattern(),  FormatScreenPattern()};
  for (const auto& f : CredentialFormats()) {
    EXPECT_FALSE(f.trigger.empty()) << f.issuer;
    patterns.push_back(f.pattern);
    patterns.push_back(f.trigger);
  }
  for (const auto& p : patterns) {
    RE2 re(p, opts);
    EXPECT_TRUE(re.ok()) << p << ": " << re.error();
  }
}

TEST(KeyNames, SecretBearingNames) {
  struct Case {
    const char* name;
    bool want;
  } cases[] = {
      {"password", true},      {"\"API_KEY\"", true}, {"'db-password'", true},
      {"client.secret", true}, {"DSN", true},         {"monkey_patch", true},
      {"tokenizer", true},     {"MYSQL_PWD", true},   {"smtp_pass", true},
      {"AccountKey", true},    {"path", false},       {"user", false},
      {"keyboard", false},     {"host", false},       {"authorization", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsSensitiveKeyName(c.name), c.want) << c.name;
}

TEST(SensitivePaths, NamesSegmentsAndOwnCopies) {
  struct Case {
    const char* path;
    bool want;
  } cases[] = {
      {"src/tokenizer/lexer.txt", true},
      {"app/.env.local", true},
      {".env", true},
      {"deploy/prod.env", true},
      {"conf/Config.JSON", true},
      {"configs/app.json", false},
      {"C:\\Users\\u\\.ssh\\id_rsa", true},
      {"home/.ssh", true},
      {"certs/server.pem", true},
      {"keys/id_ed25519.pub", true},
      {"Login Data", true},
      {"msg2.db", true},
      {"wallet.dat", true},
      {"src/main.cc", false},
      {"docs/keyboard.md", false},
      {"src/monkey.py", false},
      {"home/u/.pgpass", true},
      {"home/u/.netrc", true},
      // The client's own copies of sensitive files.
      {".env.fenwyr.bak", true},
      {"tls/server.key.fenwyr.bak", true},
      {"config.json.fenwyr.bak", true},
      {"src/main.cc.fenwyr.bak", false},
      {"src/.fenwyr-write-0a1b2c3d", true},
      {".fenwyr-restore-77aa", true},
      {"", false},
      {"/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsSensitivePath(c.path), c.want) << c.path;
}

// Code and documents named after tokens, secrets or credentials are what they are; the files that
// hold secrets stay sensitive whatever they are called and wherever they lie.
TEST(SensitivePaths, ProgramTextNamedAfterSecretsIsNotASecret) {
  struct Case {
    const char* path;
    bool want;
  } cases[] = {
      {"src/tokens.h", false},
      {"include/Tokens.HPP", false},
      {"lexer/token_stream.cc", false},
      {"src/tokenizer/lexer.go", false},
      {"pkg/secrets/manager.py", false},
      {"auth/credentials_provider.ts", false},
      {"docs/secret-handling.md", false},
      {"src/tokens.h.fenwyr.bak", false},
      // Files that hold secrets.
      {"tokens", true},
      {"token.txt", true},
      {"tokens.json", true},
      {".github_token", true},
      {"credentials", true},
      {"aws/credentials.json", true},
      {"client_secret.json", true},
      {"secrets.yaml", true},
      {"src/tokenizer/lexer.txt", true},
      {"secrets/db_password", true},
      {"tokens.txt.fenwyr.bak", true},
      {".env", true},
      {"src/.env.production", true},
      {"keys/id_rsa", true},
      {"certs/token.pem", true},
      {"deploy/secret.key", true},
      {"home/u/.ssh/config.py", true},
      {"settings.yaml", true},
      // No extension worth the name.
      {".token", true},
      {"secret.", true},
  };
  for (const auto& c : cases) EXPECT_EQ(IsSensitivePath(c.path), c.want) << c.path;
}

TEST(SensitivePaths, GlobSyntax) {
  EXPECT_TRUE(internal::GlobMatch("msg*.db", "msg3.0.db"));
  EXPECT_FALSE(internal::GlobMatch("*.env", "a/b.env"));  // '*' never takes a slash
  EXPECT_TRUE(internal::GlobMatch("a?c", "abc"));
  EXPECT_FALSE(internal::GlobMatch("a?c", "a/c"));
  EXPECT_TRUE(internal::GlobMatch("[a-c]x", "bx"));
  EXPECT_FALSE(internal::GlobMatch("[^a-c]x", "bx"));
  EXPECT_FALSE(internal::GlobMatch("[a-c", "a"));  // malformed: no match
}

TEST(SanitizeResult, SensitiveFileIsWithheldWhole) {
  auto withheld = SanitizeResult(true, "A=1\n", "", false, "app/.env");
  EXPECT_TRUE(withheld.ok);
  EXPECT_EQ(withheld.output, "[SENSITIVE FILE CONTENT REDACTED]");
  EXPECT_EQ(withheld.error_code, "SENSITIVE_FILE");
  EXPECT_TRUE(withheld.truncated);

  auto masked = SanitizeResult(true, "token=abc\nx", "", false, "src/app.py");
  EXPECT_EQ(masked.output, "token= ***REDACTED***\nx");
  EXPECT_EQ(masked.error_code, "");
  EXPECT_FALSE(masked.truncated);
  auto failed = SanitizeResult(false, "", "FILE_NOT_FOUND", true, "src/x");
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.error_code, "FILE_NOT_FOUND");
  EXPECT_TRUE(failed.truncated);
}

// Wherever a text read piece by piece has come to, a cut SegmentEnd allows leaves the masking as
// that of the whole text, and falls at a line start: blocks that span lines stay in one piece.
TEST(SegmentEnd, PiecesAreMaskedAsTheWholeIs) {
  const std::string key =
      "-----BEGIN EC PRIVATE KEY-----\nMHcCAQEEIBkg4LVWM9nuwNSk3yByxZpYRTBnVJk5oJ0xNB2IzMwo\n"
      "-----END EC PRIVATE KEY-----";
  const std::string body = "MHcCAQEEIBkg4LVWM9nuwNSk3yByxZpY\n";
  const std::string texts[] = {
      "a\n" + key + " and more\nb\n" + key + "\nc\n",
      "a\n-----BEGIN\nPRIVATE KEY-----\n" + body + "-----END PRIVATE KEY-----\n",
      "-----BEGIN PRIVATE KEY-----\n" + body + body + "x\n",
      "x\nPrivate-Lines: 2\nAAAAAAAAAAAAAAAAAAAA\nBBBBBBBBBBBBBBBBBBBB\nPrivate-MAC: 1\n",
      "machine h.example\n login u\n password pa55word\nmachine g\npassword p2\n",
      "plain\nAPI_KEY=abcdef123456\nmore\n",
      // A Secret named after its data, as kubectl writes it, then another document.
      "apiVersion: v1\ndata:\n  tls.key: aHVudGVyMg==\nkind: Secret\n---\nnote: x\n",
      "{\n  \"data\": {\n    \"pw\": \"aHVu\"\n  },\n  \"kind\": \"Secret\"\n}\n",
      // A quoted value that runs over a line break is masked whole.
      "{\"kind\": \"Secret\",\n \"data\": {\"pw\": \"aHVu\nZGVy\"}}\nnext\n",
  };
  for (const std::string& text : texts) {
    const std::string whole = SanitizeContent(text);
    EXPECT_EQ(SegmentEnd(text, false), text.size());
    for (size_t k = 0; k <= text.size(); ++k) {
      SCOPED_TRACE(text.substr(0, k));
      const size_t cut = SegmentEnd(std::string_view(text).substr(0, k), true);
      ASSERT_LE(cut, k);
      EXPECT_TRUE(cut == 0 || text[cut - 1] == '\n');
      EXPECT_EQ(SanitizeContent(text.substr(0, cut)) + SanitizeContent(text.substr(cut)), whole);
    }
    // A piece whose masked text has fewer lines says so.
    bool joins = false;
    SegmentEnd(text, false, &joins);
    if (base::CountLineFeeds(whole) != base::CountLineFeeds(text)) {
      EXPECT_TRUE(joins) << text;
    }
  }
}

}  // namespace
}  // namespace fenwyr::redact

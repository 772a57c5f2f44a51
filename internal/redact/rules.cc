#include "internal/redact/rules.h"

namespace fenwyr::redact {

namespace {

// A key ([A-Za-z_] then [A-Za-z0-9_.-], or without "." and "-" for the line forms) that holds a
// key word.
std::string Key(bool dotted) {
  const std::string rest = dotted ? "[A-Za-z0-9_.-]" : "[A-Za-z0-9_]";
  return "(?:[A-Za-z_]" + rest + "*?)?(?:" + kKeyWords + ")" + rest + "*";
}

// A quoted text (backslash escapes inside), or a bare value up to a blank, "," or ";".
constexpr const char* kValue = R"re("(?:[^"\\\r\n]|\\.)*"|'(?:[^'\\\r\n]|\\.)*'|[^\s,;]+)re";

// Tokens whose prefix and length are their issuer's: the prefix is too rare to begin a word by
// chance, so one glued to the word before it ("xxxxghp_...", "tokenglpat-...") is still one.
constexpr const char* kGluedTokens =
    "gh[pousr]_[A-Za-z0-9]{30,}|ghr_[A-Za-z0-9]{76}|github_pat_[A-Za-z0-9]{22}_[A-Za-z0-9]{59}|"
    "gl(?:pat|dt|rt|ft|cbt|soat)-[A-Za-z0-9_-]{20}|glptt-[a-f0-9]{40}|npm_[A-Za-z0-9]{36}|"
    "dckr_pat_[A-Za-z0-9_-]{27}|xox[bpae]-[0-9]{10,13}-[A-Za-z0-9-]{20,}|"
    "sk-(?:proj|ant-api03)-[A-Za-z0-9_-]{40,}|(?:sk|rk)_live_[A-Za-z0-9]{24,}|"
    "pypi-AgE[A-Za-z0-9_-]{40,}|shp(?:at|ca|pa|ss)_[a-fA-F0-9]{32}|(?:AKIA|ASIA)[0-9A-Z]{16}|"
    "AIza[0-9A-Za-z_-]{35}|SG\\.[A-Za-z0-9_-]{22}\\.[A-Za-z0-9_-]{43}|do[opr]_v1_[a-f0-9]{64}|"
    "hvs\\.[A-Za-z0-9_-]{90,}|eyJ[A-Za-z0-9_-]{10,}\\.eyJ[A-Za-z0-9_-]{10,}\\.[A-Za-z0-9_-]{10,}";
constexpr const char* kGluedTriggers =
    "gh[pousr]_[A-Za-z0-9]{30}|github_pat_|gl(?:pat|dt|rt|ft|cbt|soat|ptt)-|npm_[A-Za-z0-9]{36}|"
    "dckr_pat_|xox[bpae]-[0-9]|sk-(?:proj|ant)-|[sr]k_live_|pypi-AgE|shp(?:at|ca|pa|ss)_|"
    "(?:AKIA|ASIA)[0-9A-Z]{16}|AIza|SG\\.|do[opr]_v1_|hvs\\.|eyJ[A-Za-z0-9_-]{10,}\\.eyJ";

// Payment and mail services whose live and test keys carry a prefix that alone names no issuer.
constexpr const char* kKeyPrefixProviders =
    R"((?i)\b(?:lob|gocardless|mollie|razorpay|paystack|checkout|xendit|omise|recurly|chargebee|)"
    R"(paddle|plaid|postmark|easypost|shippo|coinbase|flutterwave|mangopay|adyen)[A-Za-z0-9_]*\b)";

}  // namespace

std::string AssignPattern() {
  return R"((?i)^(\s*(?:(?:export|const|let|var)\s+)?["']?)()" + Key(true) +
         R"()(["']?\s*(?::=|[:=])\s*)(.+)$)";
}

std::string QuotedKeyPattern() {
  // A blank inside the quotes is the key's too ({" password": "x"}).
  return R"((?i)(["'])([ \t]*)" + Key(true) +
         R"re([ \t]*)(["']\s*:\s*)("(?:[^"\\\r\n]|\\.)*"|'(?:[^'\\\r\n]|\\.)*'|[^,\r\n}]+))re";
}

std::string ArrowPattern() {
  // A subscript may stand before the arrow ($config["newrelic_key"] => "x").
  return R"((?i)(["':]?)()" + Key(true) + R"()(["']?\]?\s*=>\s*)()" + kValue + ")";
}

std::string DefinePattern() {
  return R"((?i)(\bdefine\s*\(\s*["'])()" + Key(true) + R"()(["']\s*,\s*)()" + kValue + ")";
}

std::string SubscriptPattern() {
  return R"((?i)(\[\s*["'])()" + Key(true) + R"()(["']\s*\]\s*=\s*)()" + kValue + ")";
}

std::string LabelPattern() {
  return R"((?im)^(\s*(?:[-*#>]+\s*)?)((?:[A-Za-z][A-Za-z0-9]*[ \t]){1,3})"
         R"((?:key|secret|token|password|passwd|passphrase|credentials?))(\s*[:=]\s*)(\S.*)$)";
}

std::string InlinePairPattern() {
  // A comparison's other side counts as the value (password === "x"), and so does the default
  // after a type (apiKey: String = "x").
  return R"re((?i)\b()re" + Key(true) +
         R"re()(\s*(?::=|[:=])\s*)((?:={1,2}\s*)?[^\s,;}]+(?:\s*=\s*(?:"(?:[^"\\\r\n]|\\.)*"|'(?:[^'\\\r\n]|\\.)*'|[^\s,;}=]+))?))re";
}

std::string LineEqPattern() { return R"((?i)^\s*()" + Key(false) + R"()\s*=\s*(.+)$)"; }

std::string LineColonPattern() { return R"((?i)^\s*()" + Key(false) + R"()\s*:\s*(.+)$)"; }

std::string LineExportPattern() {
  return R"((?i)^\s*export\s+()" + Key(false) + R"()\s*=\s*(.+)$)";
}

const std::vector<CredentialFormat>& CredentialFormats() {
  using Check = CredentialFormat::Check;
  static const std::vector<CredentialFormat> formats = {
      // The secret passed beside an account's or a key's id, by position (Client("AC...",
      // "<auth token>")): first, so the id still stands when it is looked for.
      {"secret after its id",
       R"re((?:\b(?:AC|SK|AP)[0-9a-fA-F]{32}|\b[A-Z0-9]{20})["'`]\s*,\s*(?:[A-Za-z_]+\s*=\s*)?["'`]([A-Za-z0-9/+=_-]{16,})["'`])re",
       1, 0, R"re((?:\b(?:AC|SK|AP)[0-9a-fA-F]{32}|\b[A-Z0-9]{20})["'`]\s*,)re", false,
       Check::kRandom},
      // The four forms every build has masked.
      {"GitHub", R"((?i)\bgh[pousr]_[A-Za-z0-9_]{8,}\b)", 0, 0, "(?i)gh[pousr]_"},
      {"token glued to a word", std::string("((?:") + kGluedTokens + "))(?:[^A-Za-z0-9_-]|$)", 1, 0,
       kGluedTriggers},
      {"secret API key", R"((?i)\bsk-[A-Za-z0-9_-]{8,}\b)", 0, 0, R"((?i)\bsk-)"},
      {"Slack", R"((?i)\bxox[baprs]-[A-Za-z0-9-]{8,}\b)", 0, 0, "(?i)xox"},
      {"AWS access key id", R"(\bAKIA[0-9A-Z]{8,}\b)", 0, 0, "AKIA"},

      // Cloud providers.
      {"AWS key ids",
       R"(\b(?:A3T[A-Z0-9]|ASIA|ABIA|ACCA|AGPA|AIDA|AROA|AIPA|ANPA|ANVA|APKA)[A-Z0-9]{16}\b)", 0, 0,
       "A3T|ASIA|ABIA|ACCA|AGPA|AIDA|AROA|AIPA|ANPA|ANVA|APKA"},
      {"AWS secret access key",
       R"((?i)\b((?:aws_?)?secret_?access_?key)(["']?\s*[\s:=,]\s*["']?)([A-Za-z0-9/+=]{40})(?:[^A-Za-z0-9/+=]|$))",
       3, 0, R"((?i)secret_?access_?key)"},
      {"Google API key", R"(\bAIza[0-9A-Za-z_-]{35})", 0, 0, "AIza"},
      {"Google OAuth client secret", R"(\bGOCSPX-[A-Za-z0-9_-]{28})", 0, 0, "GOCSPX-"},
      {"Google OAuth access token", R"(\bya29\.[0-9A-Za-z_-]{20,})", 0, 0, R"(ya29\.)"},
      {"Google refresh token", R"(\b1//0[0-9A-Za-z_-]{30,})", 0, 0, "1//0"},
      {"Azure client secret",
       R"((?:^|[^A-Za-z0-9_~.-])([A-Za-z0-9_~.-]{3}[0-9]Q~[A-Za-z0-9_~.-]{31,34})(?:$|[^A-Za-z0-9_~.-]))",
       1, 0, "[0-9]Q~"},
      {"Azure shared access signature", R"((?i)[?&]sig=([A-Za-z0-9%+/=]{20,}))", 1, 0,
       R"((?i)[?&]sig=)"},
      // The signature alone, as a SAS carries it: a URL-encoded base64 HMAC-SHA256.
      {"URL-encoded HMAC-SHA256",
       R"((?:^|[^A-Za-z0-9%])((?:[A-Za-z0-9]|%2[BbFf]){43}%3[Dd])(?:[^A-Za-z0-9%]|$))", 1, 0,
       "%3[Dd]"},
      {"DigitalOcean", R"(\bdo[opr]_v1_[a-f0-9]{64}\b)", 0, 0, "do[opr]_v1_"},
      {"HashiCorp Vault", R"(\bhv[sbr]\.[A-Za-z0-9_-]{24,})", 0, 0, R"(\bhv[sbr]\.)"},
      {"Terraform Cloud", R"(\b[A-Za-z0-9]{14}\.atlasv1\.[A-Za-z0-9_=-]{60,})", 0, 0,
       R"(\.atlasv1\.)"},
      {"Doppler", R"(\bdp\.(?:pt|st|sa|ct|scim|audit)\.[A-Za-z0-9]{40,})", 0, 0,
       R"(dp\.(?:pt|st|sa|ct|scim|audit)\.)"},
      {"Databricks", R"(\bdapi[a-f0-9]{32}(?:-[0-9])?\b)", 0, 0, "dapi[a-f0-9]"},
      {"Pulumi", R"(\bpul-[a-f0-9]{40}\b)", 0, 0, R"(\bpul-)"},

      // Source hosting and CI.
      {"GitHub fine-grained", R"(\bgithub_pat_[A-Za-z0-9_]{22,})", 0, 0, "github_pat_"},
      {"GitLab", R"(\bgl(?:pat|dt|rt|ptt|cbt|imt|soat|agent|oas|ft|ffct|wt)-[A-Za-z0-9_-]{20,})", 0,
       0, R"(\bgl[a-z]{1,6}-)"},
      {"GitLab runner registration", R"(\bGR1348941[A-Za-z0-9_-]{20,})", 0, 0, "GR1348941"},
      {"Atlassian", R"(\bATATT3[A-Za-z0-9_=-]{20,})", 0, 0, "ATATT3"},
      {"Bitbucket", R"(\bATBB[A-Za-z0-9]{24,})", 0, 0, "ATBB"},
      {"CircleCI", R"(\bCCIPAT_[A-Za-z0-9_]{20,})", 0, 0, "CCIPAT_"},
      {"Buildkite", R"(\bbk(?:ua|agent)_[A-Za-z0-9]{30,})", 0, 0, R"(\bbk(?:ua|agent)_)"},

      // Package registries.
      {"npm", R"(\bnpm_[A-Za-z0-9]{36}\b)", 0, 0, R"(\bnpm_)"},
      {"PyPI", R"(\bpypi-AgE[A-Za-z0-9_-]{40,})", 0, 0, "pypi-AgE"},
      {"RubyGems", R"(\brubygems_[a-f0-9]{48}\b)", 0, 0, "rubygems_"},
      {"NuGet", R"(\boy2[a-z0-9]{43}\b)", 0, 0, R"(\boy2[a-z0-9]{43})"},
      {"Docker Hub", R"(\bdckr_pat_[A-Za-z0-9_-]{20,})", 0, 0, "dckr_pat_"},
      {"crates.io", R"(\bcio[A-Za-z0-9]{32}\b)", 0, 0, R"(\bcio[A-Za-z0-9]{32})"},
      {"Hugging Face", R"(\bhf_[A-Za-z0-9]{30,}\b)", 0, 0, R"(\bhf_)"},

      // Services reached from code.
      {"Stripe", R"(\b(?:sk|rk)_(?:live|test)_[A-Za-z0-9]{16,}\b)", 0, 0,
       "(?:sk|rk)_(?:live|test)_"},
      {"Stripe webhook secret", R"(\bwhsec_[A-Za-z0-9+/=]{24,})", 0, 0, "whsec_"},
      {"Square", R"(\bsq0(?:atp|csp|idp)-[A-Za-z0-9_-]{22,})", 0, 0, "sq0"},
      {"Square access token", R"(\b(EAAA[A-Za-z0-9_-]{60})(?:[^A-Za-z0-9_+/=-]|$))", 1, 0,
       R"(\bEAAA)"},
      {"Braintree", R"(access_token\$production\$[a-z0-9]{16}\$[a-f0-9]{32})", 0, 0,
       R"(access_token\$)"},
      {"Shopify", R"(\bshp(?:at|ca|pa|ss)_[a-fA-F0-9]{32}\b)", 0, 0, "shp(?:at|ca|pa|ss)_"},
      {"Twilio API key", R"(\bSK[0-9a-fA-F]{32}\b)", 0, 0, R"(\bSK[0-9a-fA-F]{32})"},
      {"SendGrid", R"(\bSG\.[A-Za-z0-9_-]{16,32}\.[A-Za-z0-9_-]{16,64})", 0, 0, R"(\bSG\.)"},
      {"Mailgun", R"(\bkey-[a-f0-9]{32}\b)", 0, 0, R"(\bkey-[a-f0-9]{8})"},
      {"Mailchimp", R"(\b[a-f0-9]{32}-us[0-9]{1,2}\b)", 0, 0, "-us[0-9]"},
      {"Linear", R"(\blin_api_[A-Za-z0-9]{40}\b)", 0, 0, "lin_api_"},
      {"Postman", R"(\bPMAK-[a-f0-9]{24}-[a-f0-9]{34}\b)", 0, 0, "PMAK-"},
      {"Grafana cloud", R"(\bglc_[A-Za-z0-9+/]{32,}={0,2})", 0, 0, "glc_"},
      {"Grafana service account", R"(\bglsa_[A-Za-z0-9]{32}_[A-Fa-f0-9]{8}\b)", 0, 0, "glsa_"},
      {"New Relic", R"(\bNR(?:AK|AA|II|RA|SP|IQ)-[A-Za-z0-9]{20,}\b)", 0, 0,
       "NR(?:AK|AA|II|RA|SP|IQ)-"},
      // Their live and test keys after the service's name (lob_api_key || "live_...",
      // gocardless> live_...).
      {"provider key after its name",
       std::string(kKeyPrefixProviders) +
           R"([^\r\n]{0,64}?\b((?:live|test|sandbox|prod|rzp_live|rzp_test)_[A-Za-z0-9_-]{20,}))",
       1, 0, kKeyPrefixProviders, false, Check::kRandom},
      // Bundler's credentials for a gem source: BUNDLE_ and the host in capitals with "__" for
      // its dots, given "user:password" or a token.
      {"Bundler credentials",
       R"re(\bBUNDLE_[A-Z0-9_]*__[A-Z0-9_]+["']?\s*[=:]\s*["']?([^\s:'"]+:[^\s'"]+))re", 1, 0,
       R"(BUNDLE_[A-Z0-9_]*__)"},
      {"Bundler credentials given to bundle config",
       R"re((?i)\bbundle\s+config\s+(?:set\s+)?(?:--(?:global|local)\s+)?[A-Za-z0-9-]+(?:\.[A-Za-z0-9-]+)+/?\s+["']?([^\s:'"]+:[^\s'"]+))re",
       1, 0, R"((?i)\bbundle\s+config\s)"},
      {"Sentry", R"(\bsntry[su]_[A-Za-z0-9+/=_-]{40,})", 0, 0, "sntry[su]_"},
      {"age", R"(\bAGE-SECRET-KEY-1[0-9A-Z]{58}\b)", 0, 0, "AGE-SECRET-KEY-1"},
      {"1Password secret key",
       R"(\bA3-[A-Z0-9]{6}-(?:[A-Z0-9]{11}|[A-Z0-9]{6}-[A-Z0-9]{5})-[A-Z0-9]{5}-[A-Z0-9]{5}-[A-Z0-9]{5}\b)",
       0, 0, R"(\bA3-[A-Z0-9]{6}-)"},
      {"1Password service account", R"(\bops_eyJ[A-Za-z0-9+/_-]{100,}={0,3})", 0, 0, "ops_eyJ"},
      {"HashiCorp Vault legacy token", R"(\b[sb]\.([A-Za-z0-9]{24})\b)", 1, 0,
       R"(\b[sb]\.[A-Za-z0-9]{24})", false, Check::kRandom},

      {"Alibaba Cloud", R"(\bLTAI[A-Za-z0-9]{20}\b)", 0, 0, "LTAI"},
      {"Adobe", R"(\bp8e-[A-Za-z0-9]{32}\b)", 0, 0, R"(\bp8e-)"},
      {"Dynatrace", R"(\bdt0c01\.[A-Z0-9]{24}\.[A-Z0-9]{64}\b)", 0, 0, R"(dt0c01\.)"},
      {"Fly.io", R"(\bfo1_[A-Za-z0-9_-]{43})", 0, 0, R"(\bfo1_)"},
      {"PlanetScale", R"(\bpscale_(?:tkn|pw|oauth)_[A-Za-z0-9_.=-]{32,64})", 0, 0, "pscale_"},
      {"Supabase", R"(\bsbp_[a-f0-9]{40}\b)", 0, 0, R"(\bsbp_)"},
      {"Netlify", R"(\bnfp_[A-Za-z0-9]{36}\b)", 0, 0, R"(\bnfp_)"},
      {"Heroku", R"(\bHRKU-[A-Za-z0-9_-]{20,})", 0, 0, "HRKU-"},
      {"SonarQube", R"(\bsq[pau]_[a-f0-9]{40}\b)", 0, 0, R"(\bsq[pau]_)"},
      {"JFrog", R"(\bAKCp[A-Za-z0-9]{60,})", 0, 0, "AKCp"},
      {"Octopus Deploy", R"(\bAPI-[A-Z0-9]{26}\b)", 0, 0, R"(\bAPI-[A-Z0-9])"},
      {"Clojars", R"(\bCLOJARS_[A-Za-z0-9]{60}\b)", 0, 0, "CLOJARS_"},
      {"Contentful", R"(\bCFPAT-[A-Za-z0-9_-]{43})", 0, 0, "CFPAT-"},
      {"Prefect", R"(\bpnu_[A-Za-z0-9]{36}\b)", 0, 0, R"(\bpnu_)"},
      {"ReadMe", R"(\brdme_[a-z0-9]{70}\b)", 0, 0, R"(\brdme_)"},
      {"Shippo", R"(\bshippo_(?:live|test)_[a-f0-9]{40}\b)", 0, 0, "shippo_"},
      {"Typeform", R"(\btfp_[A-Za-z0-9_.=-]{59})", 0, 0, R"(\btfp_)"},
      {"Duffel", R"(\bduffel_(?:test|live)_[A-Za-z0-9_-]{43})", 0, 0, "duffel_"},
      {"EasyPost", R"(\bEZ[AT]K[A-Za-z0-9]{54}\b)", 0, 0, R"(\bEZ[AT]K)"},
      {"Flutterwave", R"(\bFLWSECK(?:_TEST)?-[a-h0-9]{32}-X)", 0, 0, "FLWSECK"},
      {"Airtable", R"(\bpat[A-Za-z0-9]{14}\.[a-f0-9]{64}\b)", 0, 0, R"(\bpat[A-Za-z0-9]{14}\.)"},
      {"Notion", R"(\b(?:secret_[A-Za-z0-9]{43}|ntn_[0-9]{11}[A-Za-z0-9]{35})\b)", 0, 0,
       R"(\bsecret_|\bntn_)"},
      {"Figma", R"(\bfigd_[A-Za-z0-9_-]{40,})", 0, 0, R"(\bfigd_)"},
      {"Replicate", R"(\br8_[A-Za-z0-9]{37}\b)", 0, 0, R"(\br8_)"},
      {"Groq", R"(\bgsk_[A-Za-z0-9]{52}\b)", 0, 0, R"(\bgsk_)"},
      {"xAI", R"(\bxai-[A-Za-z0-9]{80}\b)", 0, 0, R"(\bxai-)"},
      {"Perplexity", R"(\bpplx-[A-Za-z0-9]{48}\b)", 0, 0, R"(\bpplx-)"},
      {"Pinecone", R"(\bpcsk_[A-Za-z0-9_]{50,})", 0, 0, R"(\bpcsk_)"},
      {"LangSmith", R"(\blsv2_(?:pt|sk)_[a-f0-9]{32}_[a-f0-9]{10}\b)", 0, 0, R"(\blsv2_)"},
      {"Mapbox secret token", R"(\bsk\.eyJ[A-Za-z0-9_-]{20,}\.[A-Za-z0-9_-]{20,})", 0, 0,
       R"(\bsk\.eyJ)"},
      {"Dropbox", R"(\bsl\.[A-Za-z0-9_-]{130,})", 0, 0, R"(\bsl\.[A-Za-z0-9_-]{20})"},
      {"Facebook access token", R"(\bEAA[A-Za-z0-9]{100,})", 0, 0, R"(\bEAA[A-Za-z0-9]{20})"},
      {"X bearer token", R"(\bAAAAAAAAAAAAAAAAAAAAA[A-Za-z0-9]{8,}%[A-Za-z0-9%]{16,})", 0, 0,
       "AAAAAAAAAAAAAAAAAAAAA"},
      {"Firebase server key", R"(\bAAAA[A-Za-z0-9_-]{7}:APA91b[A-Za-z0-9_-]{100,})", 0, 0,
       ":APA91b"},
      {"Amazon MWS",
       R"(\bamzn\.mws\.[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\b)", 0, 0,
       R"(amzn\.mws\.)"},
      {"Sentry DSN", R"((https?://)([a-f0-9]{32}(?::[a-f0-9]{32})?)(@[A-Za-z0-9.-]*sentry))", 2, 0,
       R"([a-f0-9]{32}@[A-Za-z0-9.-]*sentry)"},
      {"OpenShift", R"(\bsha256~[A-Za-z0-9_-]{43})", 0, 0, "sha256~"},

      // Chat and webhooks.
      {"Slack app token", R"(\bxapp-[0-9]-[A-Za-z0-9-]{10,})", 0, 0, "xapp-"},
      {"Slack refresh token", R"(\bxoxe-[0-9]-[A-Za-z0-9-]{10,})", 0, 0, R"(\bxoxe-)"},
      {"Slack webhook",
       R"((https://hooks\.slack\.com/)((?:services|workflows|triggers)/[A-Za-z0-9_/+-]{20,}))", 2,
       0, R"(hooks\.slack\.com)"},
      {"Discord webhook",
       R"((https://(?:ptb\.|canary\.)?discord(?:app)?\.com/api/webhooks/)([0-9]+/[A-Za-z0-9_-]+))",
       2, 0, "discord"},
      {"Discord bot token",
       R"(\b[MNO][A-Za-z0-9_-]{23,27}\.[A-Za-z0-9_-]{6}\.[A-Za-z0-9_-]{27,40}\b)", 0, 0,
       R"(\b[MNO][A-Za-z0-9_-]{23,27}\.[A-Za-z0-9_-]{6}\.)"},
      {"Telegram bot token", R"(\b[0-9]{8,10}:AA[A-Za-z0-9_-]{30,36}\b)", 0, 0, "[0-9]:AA"},
      {"Microsoft Teams webhook",
       R"((https://[A-Za-z0-9.-]*(?:webhook|outlook)\.office\.com/)(webhook[^\s'"<>]+))", 2, 0,
       R"(\.office\.com/webhook)"},
      {"Zapier webhook", R"((https://hooks\.zapier\.com/hooks/catch/)([0-9]+/[A-Za-z0-9]+))", 2, 0,
       R"(hooks\.zapier\.com)"},

      // Tokens and credentials in general forms.
      {"JWT", R"(\beyJ[A-Za-z0-9_-]{8,}\.eyJ[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]*)", 0, 0, "eyJ"},
      // A JWT encoded once more ("eyJ" in base64 is "ZXlK"), as Kubernetes and CI secrets hold it.
      {"base64-encoded JWT", R"(\bZXlK[A-Za-z0-9+/_-]{30,}={0,2})", 0, 0, "ZXlK"},
      // The body of an OpenSSH private key: it opens with "openssh-key-v1" in base64, also when
      // its markers were cut off or the lines come one at a time.
      {"OpenSSH private key body", R"([A-Za-z0-9+/]*b3BlbnNzaC1rZXktdjE[A-Za-z0-9+/=]*)", 0, 0,
       "b3BlbnNzaC1rZXktdjE"},
      // A shell default written into a script: ${DB_PASSWORD:-hunter2}.
      {"shell default value", R"(\$\{([A-Za-z_][A-Za-z0-9_]*):?[-=]([^}\s]+)\})", 2, 1,
       R"(\$\{[A-Za-z0-9_]+:?[-=])"},
      {"URL with a password", R"((?i)\b([a-z][a-z0-9+.-]{1,30}://[^\s:/@'"<>]*:)([^\s@/'"<>]+)(@))",
       2, 0, R"(://[^\s/@'"<>]*:[^\s/@'"<>]*@)"},
      {"Authorization header",
       R"((?i)\b((?:proxy-)?authorization["']?\s*[:=]\s*["']?(?:(?:bearer|basic|token|digest|bot|apikey|api-key|negotiate|ntlm|sso-key|key|aws4-hmac-sha256)\s+)?)([^\s"',;]{4,}))",
       2, 0, "(?i)authorization"},
      {"Bearer token", R"((?i)\b(bearer\s+)([A-Za-z0-9_~+/.=-]{20,}))", 2, 0, R"((?i)bearer\s)"},
      // Also in a group of short options (-su, -ku, -vu).
      {"curl user",
       R"((?:^|\s)(?:(?:-u|--user|-U|--proxy-user)(?:\s+|=)?|-[A-Za-z]{1,5}u(?:\s+|=))['"]?([^\s:'"-][^\s:'"]*):([^\s'"]+))",
       2, 1,
       R"((?:^|\s)(?:(?:-u|--user|-U|--proxy-user)[\s=]*|-[A-Za-z]{1,5}u[\s=]+)['"]?[^\s:'"]+:)",
       false, Check::kPairPassword},
      {"smbclient user",
       R"((?i)\bsmbclient\b.*?\s(?:-U|--user)(?:\s+|=)['"]?([^\s%'"]+)%([^\s'"]+))", 2, 1,
       "(?i)smbclient", false, Check::kPairPassword},
      {"lftp user", R"((?i)\blftp\b.*?\s-u\s+['"]?([^\s,'"]+),([^\s'"]+))", 2, 1, "(?i)lftp", false,
       Check::kPairPassword},
      // Any option named for a secret (--aws-session-token, --db-password, -storepass,
      // -passin pass:x); the name decides.
      {"command-line secret",
       R"((?i)(?:^|[\s'"])--?((?:[a-z0-9]+[-_.])*(?:password|passwd|pass|passphrase|pwd|token|api-key|apikey|secret|secret-key|access-key|private-key|[a-z]*storepass|[a-z]*keypass|passin|passout))(?:\s+|=)['"]?([^\s'"<>|-][^\s'"]*))",
       2, 1,
       R"((?i)-(?:[a-z0-9]+[-_.])*(?:pass|pwd|token|api|secret|access|private|[a-z]*storepass|[a-z]*keypass))",
       true},
      // Programs whose password option is a letter of their own (a port mapping after -p is no
      // password).
      {"password option -P",
       R"((?i:\b(?:sqlcmd|bcp|osql|isql|ipmitool|zip|unzip|sybase|tsql)\b).*?\s-P\s*['"]?([0-9:]*[^\s'"0-9:-][^\s'"]*))",
       1, 0, R"((?i)\b(?:sqlcmd|bcp|osql|isql|ipmitool|zip|unzip|sybase|tsql)\b)"},
      {"password option -p",
       R"((?i:\b(?:mongo|mongosh|mongodump|mongorestore|mongoexport|mongoimport|mongostat|mongotop|rdesktop)\b).*?\s-p\s*['"]?([0-9:]*[^\s'"0-9:-][^\s'"]*))",
       1, 0, R"((?i)\b(?:mongo[a-z]*|rdesktop)\b)"},
      {"LDAP bind password", R"((?i:\bldap[a-z]*\b).*?\s-w\s*['"]?([^\s'"-][^\s'"]*))", 1, 0,
       R"((?i)\bldap[a-z]*\b)"},
      {"archive password", R"((?i:\b(?:7z|7za|7zr|rar|unrar)\b).*?\s-p([^\s'"-][^\s'"]*))", 1, 0,
       R"((?i)\b(?:7z[a-z]?|rar|unrar)\b)"},
      {"RDP password", R"((?i)\b(?:[a-z]*freerdp[a-z0-9-]*)\b.*?\s[/+-]p:['"]?([^\s'"]+))", 1, 0,
       "(?i)freerdp"},
      {"htpasswd batch password",
       R"((?i)\bhtpasswd\b.*?\s-[a-z]*b[a-z]*\s+(?:-[a-z]+\s+)*[^\s-]\S*\s+\S+\s+['"]?([^\s'"]+))",
       1, 0, "(?i)htpasswd"},
      {"password as a command's word",
       R"((?i)\b(?:mysqladmin\b.*?\spassword|rabbitmqctl\b.*?\s(?:add_user|change_password)\s+\S+|net\s+user\s+[^\s/]+|net\s+use\b.*?/user:\S+)\s+['"]?([^\s/*'"][^\s'"]*))",
       1, 0, R"((?i)\b(?:mysqladmin|rabbitmqctl|net\s+use|net\s+user)\b)"},
      {"MySQL password", R"((?i)\b(?:mysql|mysqldump|mysqladmin|mariadb)\b.*?\s-p([^\s-][^\s]*))",
       1, 0, "(?i)mysql|mariadb"},
      {"registry login password",
       R"((?i)\b(?:docker|podman|helm|buildah|skopeo|oras)\b.*?\blogin\b.*?\s(?:-p|--password)(?:\s+|=)['"]?([^\s'"]+))",
       1, 0, R"((?i)\blogin\b)"},
      {"redis-cli password", R"((?i)\bredis-cli\b.*?\s-a\s+['"]?([^\s'"]+))", 1, 0,
       "(?i)redis-cli"},
      {"sshpass", R"((?i)\bsshpass\s+-p\s*['"]?([^\s'"]+))", 1, 0, "(?i)sshpass"},
      // "password", a blank and the password, in running text ("login with password X and
      // go"): a value that mixes the kinds of characters a password is made of.
      {"password in a sentence",
       R"re((?i)\b(?:password|passwd|passphrase|passcode)\s+["'`]?([^\s"'`]{8,}))re", 1, 0,
       R"((?i)\bpass(?:word|wd|phrase|code)\s)", false, Check::kPassword},
      {".netrc", R"((?i)\b(?:machine|default)\s+\S+.*?\bpassword\s+(\S+))", 1, 0,
       R"((?i)password\s)"},
      // Database credentials in their own syntaxes: a .pgpass line, SQL's IDENTIFIED BY and
      // PASSWORD in a user's or a role's definition.
      {".pgpass line", R"(^\s*[^:\s#]+:(?:[0-9]{1,5}|\*):[^:\s]+:[^:\s]+:((?:[^:\\\s]|\\.)+)\s*$)",
       1, 0, R"(:(?:[0-9]{1,5}|\*):[^:\s]+:[^:\s]+:)"},
      {"SQL IDENTIFIED BY",
       R"re((?i)\bidentified\s+(?:with\s+['"]?[A-Za-z0-9_]+['"]?\s+)?by\s+(?:password\s+|values\s+)?('[^'\r\n]*'|"[^"\r\n]*"))re",
       1, 0, R"((?i)identified\s+(?:with\s+\S+\s+)?by\s)"},
      // Unquoted (Oracle's IDENTIFIED BY tiger) only in the capitals SQL is written in; prose
      // says "identified by Coverity".
      {"SQL IDENTIFIED BY, unquoted", R"re(\bIDENTIFIED\s+BY\s+([^\s'";,)?:$][^\s'";,)]*))re", 1, 0,
       R"(IDENTIFIED\s+BY\s)"},
      {"SQL user password",
       R"re((?i)\b(?:(?:create|alter)\s+(?:user|role|login)\b.*?\bpassword|\bset\s+password\b.*?=\s*(?:password\s*\()?)\s*(?:=\s*)?('[^'\r\n]*'|"[^"\r\n]*"))re",
       1, 0, R"re((?i)password\s*[=(]?\s*['"])re"},
      // The value of a password field: an HTML input, and one a test script fills in.
      {"HTML password input",
       R"re((?i)<input\b[^>]*?\btype\s*=\s*["']?(password)\b[^>]*?\b(?:default)?value\s*=\s*("[^"]*"|'[^']*'|[^\s"'>]+))re",
       2, 1, R"re((?i)type\s*=\s*["']?password)re"},
      {"HTML password input, value first",
       R"re((?i)<input\b[^>]*?\b(?:default)?value\s*=\s*("[^"]*"|'[^']*'|[^\s"'>]+)[^>]*?\btype\s*=\s*["']?(password)\b)re",
       1, 2, R"re((?i)type\s*=\s*["']?password)re"},
      {"HTML input named for a secret",
       R"re((?i)<input\b[^>]*?\bname\s*=\s*["']?([A-Za-z0-9_.\[\]-]*(?:pass|pwd|secret|token)[A-Za-z0-9_.\[\]-]*)["']?[^>]*?\b(?:default)?value\s*=\s*("[^"]*"|'[^']*'|[^\s"'>]+))re",
       2, 1, R"re((?i)<input\b)re"},
      {"password field filled in",
       R"re((?i)\b(?:fill|type|send_keys|sendKeys|setValue|set_value|input_text|fill_in|fillField)\s*\(\s*(?:'[^'\r\n]*?(?:password|passwd|passphrase|pwd)[^'\r\n]*'|"[^"\r\n]*?(?:password|passwd|passphrase|pwd)[^"\r\n]*")\s*,\s*(?:with:\s*)?("[^"\r\n]+"|'[^'\r\n]+'))re",
       1, 0, R"((?i)(?:fill|type|send_?keys|set_?value|input_text|fill_?in|fillfield)\s*\()"},
      {"password field's keys sent",
       R"re((?i)(?:'[^'\r\n]*?(?:password|passwd|passphrase|pwd)[^'\r\n]*'|"[^"\r\n]*?(?:password|passwd|passphrase|pwd)[^"\r\n]*")\s*\)\s*\.\s*(?:send_keys|sendKeys|fill|type|setValue)\s*\(\s*("[^"\r\n]+"|'[^'\r\n]+'))re",
       1, 0, R"((?i)\.\s*(?:send_?keys|fill|type|setvalue)\s*\()"},
      // A secret named in a sentence: "the secret key is ...", "password for prod was ...".
      {"secret named by prose",
       R"re((?i)\b(?:secret|password|passphrase|passwd|passcode|key|token|credentials?)\s+(?:(?:for|of|in|on)(?:\s+[A-Za-z0-9_.:/-]+){1,3}\s+)?(?:is|was|are|reads|equals|set\s+to)(?:\s+(?:now|still|set\s+to))?\s*[:=]?\s+["'`]?([A-Za-z0-9/+=_~!#$%^&*@.-]*[A-Za-z0-9/+=_~!#$%^&*@-]))re",
       1, 0,
       R"((?i)(?:key|secret|password|passphrase|passwd|passcode|token|credentials?)\s+(?:is|was|are|reads|equals|set\s+to|for|of|in|on)\s)",
       false, Check::kRandom},
      {"XML element", R"((?i)<([A-Za-z_][A-Za-z0-9_.:-]*)>([^<\r\n]{1,1000})</)", 2, 1,
       std::string("(?i)<[A-Za-z0-9_.:-]*(?:") + kKeyWords + ")[A-Za-z0-9_.:-]*>"},
      {"key/value attributes", R"re((?i)\bkey\s*=\s*"([^"]+)"\s+value\s*=\s*"([^"]*)")re", 2, 1,
       R"((?i)\bkey\s*=\s*")"},
  };
  return formats;
}

std::string FormatScreenPattern() {
  std::string screen;
  for (const auto& f : CredentialFormats()) {
    if (!screen.empty()) screen += '|';
    screen += "(?:" + f.trigger + ")";
  }
  return screen;
}

std::string ScreenPattern() {
  // A key rule needs a key word in a key followed by ":" or "=" (after a closing quote or
  // bracket), or a constant's definition.
  return std::string("(?i:(?:") + kKeyWords +
         R"()[A-Za-z0-9_.-]*[ \t]*["']?\]?\s*[:=]|define\s*\()|)" + FormatScreenPattern();
}

}  // namespace fenwyr::redact

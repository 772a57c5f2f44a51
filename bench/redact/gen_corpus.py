#!/usr/bin/env python3
"""Writes a corpus of made-up credentials and look-alikes as JSON for the redaction recall check.

Every value is random (fixed seed) in the shape its issuer documents; none is a real credential.
Each item is a small piece of realistic file content. A "secret" item lists the values that must
not survive redaction; a "lookalike" item must come back unchanged.
"""

import base64
import json
import os
import random
import string
import sys

R = random.Random(20261218)

UPPER = string.ascii_uppercase
LOWER = string.ascii_lowercase
DIGITS = string.digits
ALNUM = UPPER + LOWER + DIGITS
HEX = "0123456789abcdef"
B64 = ALNUM + "+/"
B64URL = ALNUM + "-_"
B32 = UPPER + "234567"


def rs(alphabet, n):
    return "".join(R.choice(alphabet) for _ in range(n))


def b64(nbytes, url=False, pad=True):
    raw = bytes(R.getrandbits(8) for _ in range(nbytes))
    s = base64.urlsafe_b64encode(raw).decode() if url else base64.b64encode(raw).decode()
    return s if pad else s.rstrip("=")


def uuid4():
    h = rs(HEX, 32)
    return f"{h[:8]}-{h[8:12]}-4{h[13:16]}-{R.choice('89ab')}{h[17:20]}-{h[20:]}"


def password():
    # What people and generators put in configuration: mixed classes, 12-24 characters.
    n = R.randint(12, 24)
    return rs(ALNUM + "!#%^*-_.", n - 2) + rs(DIGITS, 1) + rs("!#%*", 1)


def words_password():
    w = ["correct", "horse", "battery", "staple", "velvet", "orbit", "maple", "copper", "tundra"]
    return "-".join(R.sample(w, 3)) + str(R.randint(10, 99))


def jwt():
    header = base64.urlsafe_b64encode(json.dumps(
        {"alg": R.choice(["HS256", "RS256", "ES256"]), "typ": "JWT"}).encode()).decode().rstrip("=")
    payload = base64.urlsafe_b64encode(json.dumps(
        {"sub": str(R.randint(10**6, 10**9)), "name": "Ada Example", "iat": R.randint(1.6e9, 1.8e9),
         "exp": R.randint(1.8e9, 1.9e9), "scope": "read:all"}).encode()).decode().rstrip("=")
    return f"{header}.{payload}.{b64(R.choice([32, 64, 256]), url=True, pad=False)}"


def pem_body(nbytes):
    body = base64.b64encode(bytes(R.getrandbits(8) for _ in range(nbytes))).decode()
    return [body[i:i + 64] for i in range(0, len(body), 64)]


def pem(label, nbytes, headers=None):
    lines = [f"-----BEGIN {label}-----"] + (headers or []) + pem_body(nbytes) + [f"-----END {label}-----"]
    return "\n".join(lines)


def openssh_key():
    raw = b"openssh-key-v1\x00" + bytes(R.getrandbits(8) for _ in range(R.choice([380, 1800])))
    body = base64.b64encode(raw).decode()
    lines = [body[i:i + 70] for i in range(0, len(body), 70)]
    return "\n".join(["-----BEGIN OPENSSH PRIVATE KEY-----"] + lines + ["-----END OPENSSH PRIVATE KEY-----"])


def discord_token():
    uid = str(R.randint(10**17, 10**19 - 1))
    return (base64.b64encode(uid.encode()).decode().rstrip("=") + "." + rs(B64URL, 6) + "." +
            rs(B64URL, R.choice([27, 38])))


# Each format: (category, value maker). Values in the shape the issuer documents.
FORMATS = {
    "aws_access_key_id": lambda: R.choice(["AKIA", "ASIA", "AGPA", "AIDA", "AROA", "ANPA"]) + rs(B32, 16),
    "aws_secret_access_key": lambda: rs(ALNUM + "/+", 40),
    "aws_session_token": lambda: "FwoGZXIvYXdzE" + rs(B64, 300),
    "gcp_api_key": lambda: "AIza" + rs(B64URL, 35),
    "gcp_oauth_client_secret": lambda: "GOCSPX-" + rs(B64URL, 28),
    "gcp_oauth_access_token": lambda: "ya29." + rs(B64URL, 150),
    "gcp_refresh_token": lambda: "1//0" + rs(B64URL, 99),
    "azure_storage_account_key": lambda: b64(64),
    "azure_sas_signature": lambda: b64(32).replace("+", "%2B").replace("/", "%2F").replace("=", "%3D"),
    "azure_ad_client_secret": lambda: rs(ALNUM, 3) + rs(DIGITS, 1) + "Q~" + rs(ALNUM + "_~.-", 34),
    "azure_devops_pat": lambda: rs(LOWER[:26] + "234567", 52),
    "github_classic_pat": lambda: "ghp_" + rs(ALNUM, 36),
    "github_oauth": lambda: "gho_" + rs(ALNUM, 36),
    "github_app_user": lambda: "ghu_" + rs(ALNUM, 36),
    "github_app_install": lambda: "ghs_" + rs(ALNUM, 36),
    "github_refresh": lambda: "ghr_" + rs(ALNUM, 76),
    "github_fine_grained_pat": lambda: "github_pat_" + rs(ALNUM, 22) + "_" + rs(ALNUM, 59),
    "gitlab_pat": lambda: "glpat-" + rs(B64URL, 20),
    "gitlab_pipeline_trigger": lambda: "glptt-" + rs(HEX, 40),
    "gitlab_runner_token": lambda: "glrt-" + rs(B64URL, 20),
    "gitlab_runner_registration": lambda: "GR1348941" + rs(B64URL, 20),
    "gitlab_deploy_token": lambda: "gldt-" + rs(B64URL, 20),
    "gitlab_feed_token": lambda: "glft-" + rs(B64URL, 20),
    "bitbucket_app_password": lambda: "ATBB" + rs(ALNUM, 32),
    "atlassian_api_token": lambda: "ATATT3xFfGF0" + rs(B64URL, 180) + "=" + rs(HEX.upper(), 8),
    "circleci_pat": lambda: "CCIPAT_" + rs(ALNUM, 22) + "_" + rs(HEX, 40),
    "buildkite_token": lambda: "bkua_" + rs(HEX, 40),
    "terraform_cloud_token": lambda: rs(ALNUM, 14) + ".atlasv1." + rs(ALNUM, 67),
    "vault_service_token": lambda: "hvs." + rs(B64URL, 90),
    "doppler_token": lambda: "dp.pt." + rs(ALNUM, 43),
    "pulumi_token": lambda: "pul-" + rs(HEX, 40),
    "slack_bot_token": lambda: f"xoxb-{R.randint(10**10, 10**12)}-{R.randint(10**11, 10**13)}-{rs(ALNUM, 24)}",
    "slack_user_token": lambda: f"xoxp-{R.randint(10**10, 10**12)}-{R.randint(10**10, 10**12)}-{R.randint(10**11, 10**13)}-{rs(HEX, 32)}",
    "slack_app_token": lambda: f"xapp-1-A{rs(UPPER + DIGITS, 10)}-{R.randint(10**12, 10**13)}-{rs(HEX, 64)}",
    "slack_webhook": lambda: f"https://hooks.slack.com/services/T{rs(UPPER + DIGITS, 8)}/B{rs(UPPER + DIGITS, 10)}/{rs(ALNUM, 24)}",
    "discord_bot_token": discord_token,
    "discord_webhook": lambda: f"https://discord.com/api/webhooks/{R.randint(10**17, 10**19)}/{rs(B64URL, 68)}",
    "telegram_bot_token": lambda: f"{R.randint(10**8, 10**10)}:AA{rs(B64URL, 33)}",
    "teams_webhook": lambda: f"https://contoso.webhook.office.com/webhookb2/{uuid4()}@{uuid4()}/IncomingWebhook/{rs(HEX, 32)}/{uuid4()}",
    "stripe_secret_key": lambda: R.choice(["sk_live_", "sk_test_", "rk_live_"]) + rs(ALNUM, R.choice([24, 99])),
    "stripe_webhook_secret": lambda: "whsec_" + rs(ALNUM, 32),
    "square_access_token": lambda: "EAAA" + rs(B64URL, 60),
    "square_oauth_secret": lambda: "sq0csp-" + rs(B64URL, 43),
    "braintree_access_token": lambda: f"access_token$production${rs(LOWER + DIGITS, 16)}${rs(HEX, 32)}",
    "paypal_client_secret": lambda: "E" + rs(B64URL, 79),
    "npm_token": lambda: "npm_" + rs(ALNUM, 36),
    "pypi_token": lambda: "pypi-AgEIcHlwaS5vcmc" + rs(B64URL, 140),
    "docker_hub_pat": lambda: "dckr_pat_" + rs(B64URL, 27),
    "nuget_api_key": lambda: "oy2" + rs(LOWER + DIGITS, 43),
    "rubygems_api_key": lambda: "rubygems_" + rs(HEX, 48),
    "openai_key_legacy": lambda: "sk-" + rs(ALNUM, 20) + "T3BlbkFJ" + rs(ALNUM, 20),
    "openai_project_key": lambda: "sk-proj-" + rs(B64URL, 156),
    "anthropic_key": lambda: "sk-ant-api03-" + rs(B64URL, 93) + "AA",
    "huggingface_token": lambda: "hf_" + rs(UPPER + LOWER, 34),
    "groq_key": lambda: "gsk_" + rs(ALNUM, 52),
    "replicate_token": lambda: "r8_" + rs(ALNUM, 37),
    "sendgrid_key": lambda: "SG." + rs(B64URL, 22) + "." + rs(B64URL, 43),
    "twilio_api_key_secret": lambda: rs(ALNUM, 32),
    "twilio_auth_token": lambda: rs(HEX, 32),
    "mailgun_key": lambda: R.choice(["key-" + rs(HEX, 32), rs(HEX, 32) + "-" + rs(HEX, 8) + "-" + rs(HEX, 8)]),
    "mailchimp_key": lambda: rs(HEX, 32) + "-us" + str(R.randint(1, 21)),
    "shopify_token": lambda: R.choice(["shpat_", "shpss_", "shpca_"]) + rs(HEX, 32),
    "jwt": jwt,
    "generic_password": password,
    "passphrase": words_password,
    "generic_api_token": lambda: rs(ALNUM, R.choice([32, 40, 64])),
}

# Where a format sits and how it is named there. {v} is the value; some formats have their own
# contexts, the rest share the key-value ones below with a fitting key name.
KEY_NAMES = {
    "aws_access_key_id": ["AWS_ACCESS_KEY_ID", "aws_access_key_id"],
    "aws_secret_access_key": ["AWS_SECRET_ACCESS_KEY", "aws_secret_access_key", "secretAccessKey"],
    "aws_session_token": ["AWS_SESSION_TOKEN", "aws_session_token"],
    "gcp_api_key": ["GOOGLE_API_KEY", "firebaseApiKey", "apiKey"],
    "gcp_oauth_client_secret": ["client_secret", "GOOGLE_CLIENT_SECRET"],
    "gcp_oauth_access_token": ["access_token"],
    "gcp_refresh_token": ["refresh_token"],
    "azure_ad_client_secret": ["AZURE_CLIENT_SECRET", "clientSecret"],
    "azure_devops_pat": ["AZURE_DEVOPS_EXT_PAT", "AZDO_PERSONAL_ACCESS_TOKEN", "SYSTEM_ACCESSTOKEN"],
    "paypal_client_secret": ["PAYPAL_CLIENT_SECRET", "paypal_secret"],
    "twilio_api_key_secret": ["TWILIO_API_SECRET"],
    "twilio_auth_token": ["TWILIO_AUTH_TOKEN", "authToken"],
    "mailgun_key": ["MAILGUN_API_KEY", "mailgun_api_key"],
    "mailchimp_key": ["MAILCHIMP_API_KEY"],
    "generic_password": ["password", "DB_PASSWORD", "POSTGRES_PASSWORD", "admin_pass", "smtp_password",
                         "MYSQL_ROOT_PASSWORD", "redisPassword", "passwd", "pwd"],
    "passphrase": ["passphrase", "KEY_PASSPHRASE", "keystore_password"],
    "generic_api_token": ["API_KEY", "api_token", "auth_token", "SECRET_KEY", "app_secret", "accessToken",
                          "private_token", "x-api-key", "client_secret", "JWT_SECRET", "SESSION_SECRET",
                          "encryption_key", "SENTRY_AUTH_TOKEN", "DATADOG_API_KEY", "signing_secret"],
}


def kv_contexts(key, v):
    lower = key.lower()
    return [
        ("env", f"# production settings\nNODE_ENV=production\nPORT=8080\n{key}={v}\nLOG_LEVEL=info\n"),
        ("env_quoted", f'APP_NAME="billing"\n{key}="{v}"\nREGION=eu-west-1\n'),
        ("shell_export", f"#!/bin/sh\nset -eu\nexport PATH=\"$HOME/bin:$PATH\"\nexport {key}='{v}'\nexec ./server\n"),
        ("yaml", f"service:\n  name: billing\n  replicas: 3\n  {lower}: {v}\n  timeout: 30s\n"),
        ("yaml_quoted", f"credentials:\n  {lower}: \"{v}\"\n  region: us-east-1\n"),
        ("json", f'{{\n  "name": "billing",\n  "{key}": "{v}",\n  "retries": 3\n}}\n'),
        ("json_compact", f'{{"service":"billing","{lower}":"{v}","debug":false}}\n'),
        ("ini", f"[default]\nregion = eu-central-1\n{lower} = {v}\noutput = json\n"),
        ("toml", f'[server]\nhost = "0.0.0.0"\n{lower} = "{v}"\nworkers = 4\n'),
        ("properties", f"server.port=8080\napp.{lower}={v}\nlogging.level.root=INFO\n"),
        ("python", f'import os\n\n{key.upper()} = "{v}"\nTIMEOUT = 30\n'),
        ("js", f"const config = {{\n  region: 'us-east-1',\n  {key.replace('-', '_')}: '{v}',\n}};\n"),
        ("compose", f"services:\n  db:\n    image: postgres:16\n    environment:\n      - {key.upper()}={v}\n      - POSTGRES_DB=app\n"),
        ("compose_map", f"services:\n  api:\n    environment:\n      {key.upper()}: \"{v}\"\n      RUST_LOG: info\n"),
        ("dockerfile", f"FROM node:20-alpine\nWORKDIR /app\nENV {key.upper()}={v}\nCMD [\"node\", \"server.js\"]\n"),
        ("tfvars", f'region = "us-east-1"\n{lower} = "{v}"\ninstance_type = "t3.micro"\n'),
        ("xml", f"<configuration>\n  <add key=\"{key}\" value=\"{v}\" />\n  <add key=\"Timeout\" value=\"30\" />\n</configuration>\n"),
        ("cli_flag", f"$ deploy --region us-east-1 --{lower.replace('_', '-')} {v} --verbose\n"),
    ]


def k8s_secret(key, v):
    enc = base64.b64encode(v.encode()).decode()
    text = (f"apiVersion: v1\nkind: Secret\nmetadata:\n  name: app-secrets\ntype: Opaque\ndata:\n"
            f"  {key.lower()}: {enc}\n  username: YWRtaW4=\n")
    return ("k8s_secret_data", text, [enc])


def k8s_string_data(key, v):
    text = (f"apiVersion: v1\nkind: Secret\nmetadata:\n  name: app-secrets\nstringData:\n"
            f"  {key.upper()}: \"{v}\"\n")
    return ("k8s_secret_string", text, [v])


def prose_contexts(v):
    return [
        ("log", f"2026-03-02T10:15:22Z INFO client configured with {v}\n2026-03-02T10:15:23Z INFO ready\n"),
        ("code_call", f"client = Client(\"{v}\", timeout=30)\nclient.ping()\n"),
        ("markdown", f"Use this key for the staging run: `{v}` (rotate after).\n"),
        ("curl", f"curl -s https://api.example.com/v1/items -H \"X-Api-Key: {v}\"\n"),
        ("go", f"package main\n\nconst token = \"{v}\"\n"),
    ]


# Formats recognisable by their own shape: these go in key-value and prose contexts alike.
SELF_DESCRIBING = {
    "aws_access_key_id", "gcp_api_key", "gcp_oauth_client_secret", "gcp_oauth_access_token",
    "github_classic_pat", "github_oauth", "github_app_user", "github_app_install", "github_refresh",
    "github_fine_grained_pat", "gitlab_pat", "gitlab_pipeline_trigger", "gitlab_runner_token",
    "gitlab_runner_registration", "gitlab_deploy_token", "gitlab_feed_token", "bitbucket_app_password",
    "atlassian_api_token", "circleci_pat", "buildkite_token", "terraform_cloud_token",
    "vault_service_token", "doppler_token", "pulumi_token", "slack_bot_token", "slack_user_token",
    "slack_app_token", "slack_webhook", "discord_bot_token", "discord_webhook", "telegram_bot_token",
    "teams_webhook", "stripe_secret_key", "stripe_webhook_secret", "square_access_token",
    "square_oauth_secret", "braintree_access_token", "npm_token", "pypi_token", "docker_hub_pat",
    "nuget_api_key", "rubygems_api_key", "openai_key_legacy", "openai_project_key", "anthropic_key",
    "huggingface_token", "groq_key", "replicate_token", "sendgrid_key", "shopify_token", "jwt",
}

SELF_KEYS = {
    "github": "GITHUB_TOKEN", "gitlab": "GITLAB_TOKEN", "slack": "SLACK_BOT_TOKEN",
    "discord": "DISCORD_TOKEN", "telegram": "TELEGRAM_BOT_TOKEN", "stripe": "STRIPE_SECRET_KEY",
    "openai": "OPENAI_API_KEY", "anthropic": "ANTHROPIC_API_KEY", "sendgrid": "SENDGRID_API_KEY",
    "npm": "NPM_TOKEN", "pypi": "PYPI_TOKEN", "docker": "DOCKER_PASSWORD", "jwt": "token",
}


def self_key(cat):
    for prefix, key in SELF_KEYS.items():
        if cat.startswith(prefix):
            return key
    return cat.upper()


def special_items():
    """Formats that come with their own file shape."""
    items = []

    def add(cat, ctx, text, secrets):
        items.append({"kind": "secret", "category": cat, "context": ctx, "text": text, "secrets": secrets})

    for _ in range(3):
        ak, sk = FORMATS["aws_access_key_id"](), FORMATS["aws_secret_access_key"]()
        add("aws_credentials_file", "ini", f"[default]\naws_access_key_id = {ak}\naws_secret_access_key = {sk}\nregion = us-west-2\n", [ak, sk])
        tok = FORMATS["aws_session_token"]()
        add("aws_session_token", "json", f'{{\n  "Credentials": {{\n    "AccessKeyId": "{ak}",\n    "SecretAccessKey": "{sk}",\n    "SessionToken": "{tok}",\n    "Expiration": "2026-05-01T12:00:00Z"\n  }}\n}}\n', [ak, sk, tok])
    for _ in range(4):
        key = pem("PRIVATE KEY", R.choice([1218, 1217, 1216]))
        esc = key.replace("\n", "\\n") + "\\n"
        kid = rs(HEX, 40)
        add("gcp_service_account_json", "json",
            f'{{\n  "type": "service_account",\n  "project_id": "demo-project-{R.randint(100, 999)}",\n  "private_key_id": "{kid}",\n  "private_key": "{esc}",\n  "client_email": "svc@demo.iam.gserviceaccount.com",\n  "client_id": "{R.randint(10**20, 10**21)}"\n}}\n',
            [l for l in pem_lines_of(key)])
    for _ in range(4):
        acct, k = "st" + rs(LOWER + DIGITS, 10), FORMATS["azure_storage_account_key"]()
        add("azure_storage_connection_string", R.choice(["env", "json"]),
            f"AZURE_STORAGE_CONNECTION_STRING=DefaultEndpointsProtocol=https;AccountName={acct};AccountKey={k};EndpointSuffix=core.windows.net\n", [k])
        sb = b64(32)
        add("azure_servicebus_connection_string", "json",
            f'{{"ConnectionStrings": {{"Bus": "Endpoint=sb://{acct}.servicebus.windows.net/;SharedAccessKeyName=RootManageSharedAccessKey;SharedAccessKey={sb}"}}}}\n', [sb])
        sig = FORMATS["azure_sas_signature"]()
        add("azure_sas_url", "log",
            f"Uploading to https://{acct}.blob.core.windows.net/backups/db.bak?sv=2022-11-02&ss=b&srt=co&sp=rwdlac&se=2026-12-31T00:00:00Z&st=2026-01-01T00:00:00Z&spr=https&sig={sig}\n", [sig])
    labels = ["RSA PRIVATE KEY", "EC PRIVATE KEY", "PRIVATE KEY", "ENCRYPTED PRIVATE KEY", "DSA PRIVATE KEY"]
    for label in labels:
        for _ in range(2):
            hdr = ["Proc-Type: 4,ENCRYPTED", "DEK-Info: AES-128-CBC," + rs(HEX.upper(), 32), ""] if label == "RSA PRIVATE KEY" and R.random() < 0.5 else None
            key = pem(label, R.choice([121, 609, 1190]), hdr)
            add("pem_" + label.lower().replace(" ", "_"), "pem_file", f"{key}\n", pem_lines_of(key))
            add("pem_" + label.lower().replace(" ", "_"), "yaml_block",
                "tls:\n  key: |\n" + "".join("    " + l + "\n" for l in key.split("\n")) + "  port: 443\n", pem_lines_of(key))
    for _ in range(4):
        key = openssh_key()
        add("openssh_private_key", "pem_file", key + "\n", pem_lines_of(key))
    for _ in range(2):
        key = pem("PGP PRIVATE KEY BLOCK", 900, ["Version: GnuPG v2", ""])
        add("pgp_private_key", "pem_file", key + "\n", pem_lines_of(key))
    for _ in range(2):
        lines = pem_body(400)
        priv = pem_body(700)
        ppk = ("PuTTY-User-Key-File-3: ssh-rsa\nEncryption: none\nComment: deploy@ci\n"
               f"Public-Lines: {len(lines)}\n" + "\n".join(lines) + f"\nPrivate-Lines: {len(priv)}\n" + "\n".join(priv) +
               f"\nPrivate-MAC: {rs(HEX, 64)}\n")
        add("putty_private_key", "ppk_file", ppk, priv)
    schemes = [("postgres", 5432), ("postgresql", 5432), ("mysql", 3306), ("mongodb+srv", None), ("mongodb", 27017),
               ("redis", 6379), ("rediss", 6380), ("amqp", 5672), ("mssql", 1433), ("https", None), ("ftp", 21), ("smtp", 587)]
    for scheme, port in schemes:
        for ctx in ("env", "yaml", "log"):
            pw = password().replace("@", "").replace("/", "").replace(":", "").replace("#", "").replace("%", "")
            user = R.choice(["app", "admin", "deploy", "svc_billing"])
            host = R.choice(["db.internal", "cluster0.ab1cd.mongodb.net", "10.0.4.12", "mq.example.com"])
            url = f"{scheme}://{user}:{pw}@{host}" + (f":{port}" if port else "") + "/app"
            if scheme == "redis" and R.random() < 0.5:
                url = f"redis://:{pw}@{host}:6379/0"
            text = {"env": f"DATABASE_URL={url}\n", "yaml": f"spring:\n  datasource:\n    url: {url}\n",
                    "log": f"[worker] connecting to {url} (attempt 1)\n"}[ctx]
            add("url_with_password", ctx, text, [pw])
    for _ in range(3):
        pw = password().replace(";", "")
        add("adonet_connection_string", "json",
            f'{{"ConnectionStrings": {{"Default": "Server=tcp:sql.example.net,1433;Database=shop;User ID=sa;Password={pw};Encrypt=True;"}}}}\n', [pw])
        pw2 = password().replace("&", "")
        add("jdbc_url", "properties",
            f"spring.datasource.url=jdbc:mysql://db.internal:3306/shop?user=app&password={pw2}&useSSL=true\n", [pw2])
        pw3 = password().replace("'", "").replace(" ", "")
        add("libpq_dsn", "python", f"conn = psycopg2.connect(\"host=db.internal dbname=shop user=app password={pw3} sslmode=require\")\n", [pw3])
    for _ in range(4):
        tok = R.choice([rs(B64URL, 40), jwt(), FORMATS["gcp_oauth_access_token"](), rs(ALNUM, 64)])
        add("authorization_bearer", "http", f"GET /v1/me HTTP/1.1\nHost: api.example.com\nAuthorization: Bearer {tok}\nAccept: application/json\n", [tok])
        add("authorization_bearer", "curl", f"curl -H 'Authorization: Bearer {tok}' https://api.example.com/v1/me\n", [tok])
        basic = base64.b64encode(f"admin:{password()}".encode()).decode()
        add("authorization_basic", "http", f"POST /upload HTTP/1.1\nAuthorization: Basic {basic}\nContent-Length: 12\n", [basic])
        add("authorization_basic", "js", f"headers: {{ 'Authorization': 'Basic {basic}', 'Content-Type': 'application/json' }}\n", [basic])
        tok2 = FORMATS["generic_api_token"]()
        add("authorization_token", "http", f"Authorization: token {tok2}\nUser-Agent: ci\n", [tok2])
    for _ in range(4):
        tok = FORMATS["npm_token"]()
        add("npmrc", "npmrc", f"registry=https://registry.npmjs.org/\n//registry.npmjs.org/:_authToken={tok}\nalways-auth=true\n", [tok])
        auth = base64.b64encode(f"ci-bot:{password()}".encode()).decode()
        add("docker_config_auth", "json", f'{{\n  "auths": {{\n    "https://index.docker.io/v1/": {{\n      "auth": "{auth}"\n    }}\n  }}\n}}\n', [auth])
        pw = password()
        add("netrc", "netrc", f"machine api.example.com\n  login deploy\n  password {pw}\n", [pw])
        tok = FORMATS["pypi_token"]()
        add("pypirc", "ini", f"[pypi]\n  username = __token__\n  password = {tok}\n", [tok])
    for cat in ("generic_password", "generic_api_token", "passphrase"):
        for _ in range(3):
            key = R.choice(KEY_NAMES[cat])
            v = FORMATS[cat]()
            for ctx, text, secrets in (k8s_secret(key, v), k8s_string_data(key, v)):
                add(cat, ctx, text, secrets)
    return items


def pem_lines_of(key):
    return [l for l in key.split("\n") if l and not l.startswith("-----") and ":" not in l and len(l) >= 16]


def secret_part(cat, v):
    """The part of a value that is the secret; the rest (a service's address, a bot's id) is not."""
    if cat in ("slack_webhook", "discord_webhook"):
        return [v.rsplit("/", 1)[1]]
    if cat == "teams_webhook":
        return [v.split("/")[-2]]
    if cat == "telegram_bot_token":
        return [v.split(":", 1)[1]]
    return [v]


def mark_prefixes(items):
    """A constant prefix that every value of a category shares may stay (it names the issuer)."""
    by_cat = {}
    for it in items:
        if it["kind"] == "secret":
            by_cat.setdefault(it["category"], []).extend(it["secrets"])
    for it in items:
        if it["kind"] == "secret":
            vals = by_cat[it["category"]]
            p = len(os.path.commonprefix(vals)) if len(vals) > 1 else 0
            it["keep_prefix"] = p


def secret_items():
    items = special_items()
    for cat, make in FORMATS.items():
        n = 6 if cat in ("generic_password", "generic_api_token") else 3
        keys = KEY_NAMES.get(cat) or [self_key(cat)]
        for i in range(n):
            v = make()
            key = keys[i % len(keys)]
            ctxs = kv_contexts(key, v)
            ctx, text = ctxs[R.randrange(len(ctxs))]
            items.append({"kind": "secret", "category": cat, "context": ctx, "text": text, "secrets": secret_part(cat, v)})
        if cat in SELF_DESCRIBING:
            for _ in range(2):
                v = make()
                ctxs = prose_contexts(v)
                ctx, text = ctxs[R.randrange(len(ctxs))]
                items.append({"kind": "secret", "category": cat, "context": ctx, "text": text, "secrets": secret_part(cat, v)})
    return items


def unnamed_items():
    """Secrets that no key names: a sentence, a place in a call, a syntax of their own."""
    items = []

    def add(cat, ctx, text, secrets):
        items.append({"kind": "secret", "category": cat, "context": ctx, "text": text, "secrets": secrets})

    def pw():
        return password().replace("'", "").replace('"', "").replace(":", "").replace("\\", "")

    for _ in range(3):
        sk = FORMATS["aws_secret_access_key"]()
        add("prose_named", "chat", f"Sure, the secret key is {sk} and the region is us-east-1.\n", [sk])
        tok = FORMATS["generic_api_token"]()
        add("prose_named", "markdown", f"The API token for staging was {tok}; rotate it after the demo.\n", [tok])
        p = pw()
        add("prose_named", "ticket", f"Login failed although my password is {p} (copied from the vault)\n", [p])
        sid, auth = "AC" + rs(HEX, 32), rs(HEX, 32)
        add("positional_vendor", "python", f"from twilio.rest import Client\nclient = Client(\"{sid}\", \"{auth}\")\n", [auth])
        ak, sk = FORMATS["aws_access_key_id"](), FORMATS["aws_secret_access_key"]()
        add("positional_vendor", "python", f"s3 = boto3.client('s3', 'us-east-1', '{ak}', '{sk}')\n".replace("'us-east-1', ", ""), [ak, sk])
    for _ in range(3):
        p = pw()
        add("pgpass", "pgpass", f"# hostname:port:database:username:password\ndb.internal:5432:shop:app:{p}\n", [p])
        p = pw()
        add("pgpass", "pgpass", f"*:*:*:postgres:{p}\n", [p])
        p = pw()
        add("sql_identified_by", "sql", f"CREATE USER 'app'@'%' IDENTIFIED BY '{p}';\nGRANT SELECT ON shop.* TO 'app'@'%';\n", [p])
        p = pw()
        add("sql_identified_by", "sql", f"ALTER USER 'root'@'localhost' IDENTIFIED WITH mysql_native_password BY '{p}';\n", [p])
        p = pw()
        add("sql_role_password", "sql", f"CREATE ROLE reporting WITH LOGIN PASSWORD '{p}' VALID UNTIL '2027-01-01';\n", [p])
        p = pw()
        add("sql_role_password", "sql", f"ALTER USER postgres WITH ENCRYPTED PASSWORD '{p}';\n", [p])
    for _ in range(3):
        p = pw()
        add("html_password", "html", f'<form method="post">\n  <input type="text" name="user" value="ada">\n  <input type="password" name="pw" value="{p}">\n</form>\n', [p])
        p = pw()
        add("html_password", "html", f"<input value='{p}' class=\"form-control\" type=\"password\" id=\"pw\">\n", [p])
        p = pw()
        add("form_fill", "playwright", f"await page.fill('input[name=\"password\"]', '{p}');\n", [p])
        p = pw()
        add("form_fill", "selenium", f'driver.find_element(By.ID, "password").send_keys("{p}")\n', [p])
    commands = [
        "mysql -h db.internal -uroot -p{p} shop", "mysqldump -u backup -p'{p}' --all-databases",
        "sshpass -p '{p}' ssh deploy@10.0.0.5", "curl -u admin:{p} https://ci.example.com/api",
        "curl --user deploy:{p} -X POST https://x", "wget --user=ada --password={p} https://x/f.tgz",
        "sqlcmd -S sql01 -U sa -P '{p}' -Q \"SELECT 1\"", "ldapsearch -x -D cn=admin,dc=ex,dc=org -w {p} -b dc=ex,dc=org",
        "openssl pkcs12 -export -in c.pem -inkey k.pem -passout pass:{p} -out c.p12",
        "keytool -importkeystore -srckeystore a.jks -srcstorepass {p} -destkeystore b.p12",
        "mongosh mongodb://db:27017 -u admin -p {p}", "7z a -p{p} backup.7z data/",
        "smbclient //fs/share -U ada%{p}", "redis-cli -h cache -a {p} ping",
        "docker login -u ci -p {p} registry.example.com", "tool --db-password={p} --verbose",
    ]
    for i, c in enumerate(commands):
        p = pw().replace("%", "").replace(" ", "")
        cmd = c.format(p=p)
        ctx = ["shell", "ps", "history"][i % 3]
        text = {"shell": f"$ {cmd}\n", "ps": f"ada  4242  0.0  0.1 {cmd}\n",
                "history": f"  512  {cmd}\n"}[ctx]
        add("command_argument", ctx, text, [p])
    for _ in range(2):
        lines = pem_body(400)
        priv = pem_body(700)
        # The count names fewer lines than the body has (a body wrapped again).
        ppk = ("PuTTY-User-Key-File-2: ssh-rsa\nEncryption: none\nComment: ci\n"
               f"Public-Lines: {len(lines)}\n" + "\n".join(lines) + f"\nPrivate-Lines: {len(priv) // 2}\n" +
               "\n".join(priv) + f"\nPrivate-MAC: {rs(HEX, 40)}\n")
        add("putty_private_key", "ppk_rewrapped", ppk, priv)
    for _ in range(3):
        k = f"A3-{rs(UPPER + DIGITS, 6)}-{rs(UPPER + DIGITS, 6)}-{rs(UPPER + DIGITS, 5)}-{rs(UPPER + DIGITS, 5)}-{rs(UPPER + DIGITS, 5)}-{rs(UPPER + DIGITS, 5)}"
        add("onepassword_secret_key", "text", f"Emergency kit\nSecret Key {k}\n", [k])
        t = "ops_eyJ" + b64(300, url=True, pad=False)
        add("onepassword_service_account", "shell", f"op run --env-file=.env -- ./deploy {t}\n", [t])
        v = "s." + rs(ALNUM, 22) + rs(DIGITS, 2)
        add("vault_legacy_token", "log", f"vault login {v}\n", [v])
        v = "hvs." + rs(B64URL, 90)
        add("vault_service_token", "log", f"Using {v} for the unseal step\n", [v])
        c = rs(HEX, 32)
        add("session_cookie", "env", f"GITLAB_SESSION_COOKIE=_gitlab_session={c}\n", [c])
    return items


def unnamed_lookalikes():
    items = []

    def add(cat, ctx, text):
        items.append({"kind": "lookalike", "category": cat, "context": ctx, "text": text})

    code = [
        'password = getpass.getpass("Password: ")\n',
        'secret = os.environ["APP_SECRET"]\n',
        "api_key = load_key(path)\n",
        "    self.password = password\n",
        "token = await fetch_token(session, scope=\"read\");\n",
        "$password = $_POST['password'];\n",
        'private_key = open("deploy.pem").read()\n',
        "client_secret: ${CLIENT_SECRET}\n",
        'curl -u "$CI_USER:$CI_TOKEN" https://ci.example.com\n',
        'mysql --password "$DB_PASSWORD" shop\n',
        "secret_key = get_random_secret_key()\n",
        "const apiKey = config.get('stripe.apiKey');\n",
    ]
    for c in code:
        add("code_reference", "code", c)
    prose = [
        "Top secret: do not share this document outside the team.\n",
        "Expected token: ')' at line 4\n",
        "Note - password: must be 12 characters or more\n",
        "time=2026-03-02T10:00:00Z level=error msg=\"get valid access token: not logged in\"\n",
        "read api key: permission denied\n",
        "The token is valid for 24 hours.\n",
        "Your password was reset successfully.\n",
        "The secret is in the details: test early.\n",
    ]
    for p in prose:
        add("prose_with_word", "text", p)
    for _ in range(4):
        add("colon_fields", "docker", f"docker run --rm -u {R.randint(1000, 1999)}:{R.randint(1000, 1999)} app:latest\n")
        add("colon_fields", "ip", f"    link/ether {':'.join(rs(HEX, 2) for _ in range(6))} brd ff:ff:ff:ff:ff:ff\n")
        add("colon_fields", "log", f"{R.randint(10, 23)}:{R.randint(10, 59)}:{R.randint(10, 59)} INFO worker ready\n")
        add("empty_password_input", "html", '<input type="password" name="password" value="" autocomplete="off">\n')
        add("cookie_setting", "python", f"SESSION_COOKIE_AGE = {R.randint(3600, 1209600)}\nSESSION_COOKIE_SAMESITE = \"Lax\"\n")
    return items


def lookalike_items():
    items = []

    def add(cat, ctx, text):
        items.append({"kind": "lookalike", "category": cat, "context": ctx, "text": text})

    names = ["src/main.cc", "lib/parser.go", "web/app.tsx", "README.md", "Cargo.toml"]
    for _ in range(12):
        c = rs(HEX, 40)
        add("git_commit", "git_log", f"commit {c}\nAuthor: Ada Example <ada@example.com>\nDate:   Tue Mar 3 10:00:00 2026 +0000\n\n    Fix parser edge case\n")
        add("git_commit", "prose", f"Reverted in {c[:R.choice([7, 12, 40])]}; see the merge of {rs(HEX, 40)} for context.\n")
        add("git_diff_index", "diff", f"diff --git a/{R.choice(names)} b/x\nindex {rs(HEX, 7)}..{rs(HEX, 7)} 100644\n")
    for _ in range(12):
        add("sha256", "sha256sum", f"{rs(HEX, 64)}  release-1.{R.randint(0, 9)}.{R.randint(0, 9)}-linux-amd64.tar.gz\n")
        add("sha1", "shasum", f"{rs(HEX, 40)}  {R.choice(names)}\n")
        add("md5", "etag", f"HTTP/1.1 200 OK\nETag: \"{rs(HEX, 32)}\"\nContent-Type: text/plain\n")
        add("docker_digest", "log", f"Digest: sha256:{rs(HEX, 64)}\nStatus: Downloaded newer image for nginx:1.25\n")
        add("docker_digest", "yaml", f"    image: ghcr.io/acme/api@sha256:{rs(HEX, 64)}\n")
        add("cargo_checksum", "toml", f'[[package]]\nname = "serde"\nversion = "1.0.{R.randint(100, 220)}"\nsource = "registry+https://github.com/rust-lang/crates.io-index"\nchecksum = "{rs(HEX, 64)}"\n')
    for _ in range(14):
        u = uuid4()
        add("uuid", "json", f'{{"id": "{u}", "status": "active", "created_at": "2026-01-01T00:00:00Z"}}\n')
        add("uuid", "log", f"2026-03-02 10:00:01 request_id={u} method=GET path=/v1/items status=200\n")
        add("uuid", "csproj", f'<ProjectGuid>{{{u.upper()}}}</ProjectGuid>\n')
    for _ in range(8):
        add("trace_id", "http", f"traceparent: 00-{rs(HEX, 32)}-{rs(HEX, 16)}-01\n")
        add("object_id", "json", f'{{"_id": {{"$oid": "{rs(HEX, 24)}"}}, "name": "widget"}}\n')
    for _ in range(10):
        png = base64.b64encode(b"\x89PNG\r\n\x1a\n" + bytes(R.getrandbits(8) for _ in range(R.choice([60, 300])))).decode()
        add("base64_image", "css", f".logo {{ background: url(data:image/png;base64,{png}); }}\n")
        add("base64_image", "html", f'<img alt="icon" src="data:image/png;base64,{png}">\n')
        blob = b64(R.choice([48, 120, 400]))
        add("base64_data", "json", f'{{"filename": "report.bin", "encoding": "base64", "content": "{blob}"}}\n')
        add("base64_data", "wrapped", "\n".join(blob[i:i + 76] for i in range(0, len(blob), 76)) + "\n")
    for _ in range(12):
        add("npm_integrity", "package_lock", f'    "node_modules/lodash": {{\n      "version": "4.17.21",\n      "resolved": "https://registry.npmjs.org/lodash/-/lodash-4.17.21.tgz",\n      "integrity": "sha512-{b64(64)}"\n    }},\n')
        add("yarn_integrity", "yarn_lock", f'react@^18.2.0:\n  version "18.2.0"\n  resolved "https://registry.yarnpkg.com/react/-/react-18.2.0.tgz#{rs(HEX, 40)}"\n  integrity sha512-{b64(64)}\n')
        add("go_sum", "go_sum", f"github.com/google/uuid v1.{R.randint(1, 6)}.0 h1:{b64(32)}\ngithub.com/google/uuid v1.6.0/go.mod h1:{b64(32)}\n")
        add("sri", "html", f'<script src="https://cdn.example.com/lib.js" integrity="sha384-{b64(48)}" crossorigin="anonymous"></script>\n')
    idents = [
        "getAuthenticationTokenFromRequestHeadersOrThrow", "PasswordResetConfirmationEmailTemplateRenderer",
        "AbstractSecretManagerCredentialProviderFactoryBean", "MAX_ACCESS_TOKEN_REFRESH_RETRY_COUNT",
        "validate_password_strength_against_policy", "SECRET_ROTATION_INTERVAL_SECONDS", "tokenizerVocabularySizeLimit",
        "kubernetesServiceAccountTokenVolumeProjection", "handleOAuthAuthorizationCodeCallbackRedirect",
        "DEFAULT_API_KEY_HEADER_NAME", "apiKeyRotationScheduleInDays", "stripePublishableKeyEnvironmentVariableName",
    ]
    for ident in idents:
        add("code_identifier", "code", f"export function {ident}(input: string): boolean {{\n  return input.length > 0;\n}}\n")
        add("code_identifier", "code_call", f"    result = self.{ident[0].lower() + ident[1:]}(ctx, request)\n")
    code = [
        'password = os.environ["DB_PASSWORD"]\n',
        "const token = await getToken(request);\n",
        "api_key: ${API_KEY}\n",
        "      - POSTGRES_PASSWORD=${POSTGRES_PASSWORD}\n",
        "if (password.length < MIN_PASSWORD_LENGTH) throw new Error('weak password');\n",
        "secret_key = settings.SECRET_KEY\n",
        "token_count: 1824\nmax_tokens: 4096\n",
        '"password": "",\n',
        "def check_password(self, raw_password):\n    return hasher.verify(raw_password, self.password_hash)\n",
        "AWS_SECRET_ACCESS_KEY: ${{ secrets.AWS_SECRET_ACCESS_KEY }}\n",
        "auth_token = request.headers.get('Authorization')\n",
        "client_secret=$(vault kv get -field=secret kv/app)\n",
        "password: !vault |\n  $ANSIBLE_VAULT;1.1;AES256\n",
        "--password-stdin < /run/secrets/registry\n",
        "SECRET_KEY_BASE_LENGTH = 64\n",
        "  tokenizer: cl100k_base\n",
        "private_key_path = \"~/.ssh/id_ed25519\"\n",
        "password_field = forms.CharField(widget=forms.PasswordInput)\n",
    ]
    for c in code:
        add("code_reference", "code", c)
    for _ in range(8):
        add("version", "text", f"fenwyr version 2.{R.randint(0, 20)}.{R.randint(0, 40)}-beta.{R.randint(1, 9)}+build.{rs(HEX, 7)}\n")
        add("version", "json", f'"dependencies": {{"react": "^18.{R.randint(0, 3)}.{R.randint(0, 9)}", "vite": "5.{R.randint(0, 4)}.{R.randint(0, 9)}"}}\n')
    for _ in range(6):
        pub = base64.b64encode(b"\x00\x00\x00\x0bssh-ed25519\x00\x00\x00 " + bytes(R.getrandbits(8) for _ in range(32))).decode()
        add("ssh_public_key", "authorized_keys", f"ssh-ed25519 {pub} ada@laptop\n")
        rsa = base64.b64encode(b"\x00\x00\x00\x07ssh-rsa" + bytes(R.getrandbits(8) for _ in range(270))).decode()
        add("ssh_public_key", "known_hosts", f"github.com ssh-rsa {rsa}\n")
        add("certificate", "pem", pem("CERTIFICATE", R.choice([700, 1100])) + "\n")
        add("public_key", "pem", pem("PUBLIC KEY", R.choice([91, 294])) + "\n")
        add("public_key", "pem", pem("RSA PUBLIC KEY", 270) + "\n")
        add("pgp_public_key", "pem", pem("PGP PUBLIC KEY BLOCK", 600, ["", ]) + "\n")
    for _ in range(6):
        add("gpg_fingerprint", "text", f"Key fingerprint = {' '.join(rs(HEX.upper(), 4) for _ in range(10))}\n")
        add("aws_arn", "json", f'{{"RoleArn": "arn:aws:iam::{R.randint(10**11, 10**12 - 1)}:role/deploy-{rs(LOWER, 6)}"}}\n')
        add("hex_color", "css", f".btn {{ color: #{rs(HEX, 6)}; border-color: #{rs(HEX, 6)}; }}\n")
        add("url_without_password", "env", f"DATABASE_URL=postgres://app@db.internal:5432/shop\nAPI_BASE=https://api.example.com/v1/\n")
        add("build_log", "log", f"[{R.randint(1, 400)}/{R.randint(400, 900)}] Building CXX object internal/tools/CMakeFiles/x.dir/args.cc.o\n")
    return items


def review_items():
    """Forms a review read back through every channel: each line as it was reported, then more of
    its class made up here."""
    items = []

    def add(cat, ctx, text, secrets):
        items.append({"kind": "secret", "category": cat, "context": ctx, "text": text, "secrets": secrets})

    def look(cat, ctx, text):
        items.append({"kind": "lookalike", "category": cat, "context": ctx, "text": text})

    def pw():
        return password().replace("'", "").replace('"', "").replace(":", "").replace("\\", "")

    # "password", a blank and the value, in running text.
    for v in ("Tr0ub4dor-Horse-Battery-9", "Xk9#mQ2$vL7!pR4z"):
        add("password_in_text", "mcp_message", f"login with password {v} and go\n", [v])
    for _ in range(4):
        v = pw()
        add("password_in_text", "chat", R.choice([
            f"please log in with password {v} and retry\n", f"use password {v} for the admin account\n",
            f"I reset it, new password {v} works now\n", f"connect as root with passphrase {v} then run the job\n"]), [v])
    for _ in range(2):
        v = pw()
        add("password_in_text", "yaml", f"password: {v}\n", [v])
        v = pw()
        add("password_in_text", "chat", f"the password is {v}\n", [v])
        v = pw()
        add("password_in_text", "shell", f"$ tool --password {v} --verbose\n", [v])
        v = pw().replace(" ", "")
        add("password_in_text", "shell", f"$ mysql -uroot -p{v} shop\n", [v])

    # Passphrases of words, the first a common one.
    for v in ("the quick brown fox jumps 42", "a lovely day in spring 1987", "to be or not to be",
              "we are the champions 1"):
        key = "passphrase" if v.startswith("a lovely") else "password"
        add("passphrase_words", "yaml", f"{key}: {v}\n", [v])
    starts = ["the", "a", "to", "we", "my", "in", "on", "our", "it", "for"]
    words = ["purple", "monkey", "dishwasher", "river", "stone", "winter", "garden", "silver", "falcon", "candle"]
    for _ in range(4):
        v = " ".join([R.choice(starts)] + R.sample(words, 3)) + " " + str(R.randint(1, 9999))
        add("passphrase_words", R.choice(["yaml", "ini"]), f"{R.choice(['password', 'passphrase', 'key_passphrase'])}: {v}\n", [v])

    # Values of punctuation alone under a strong name.
    for v in ('"!@#$%^&*()"', "%$#@!&*()_+"):
        add("punctuation_value", "yaml", f"password: {v}\n", [v.strip('"')[:10]])
    for _ in range(2):
        v = "".join(R.sample("!@#$%^&*()_+-=<>?~", 12))
        add("punctuation_value", "env", f"DB_PASSWORD={v}\n", [v])
    look("placeholder", "yaml", "password: ********\n")
    look("placeholder", "yaml", 'password: "********"\n')
    look("placeholder", "env", "SMTP_PASSWORD=xxxxxxxx\n")

    # "$" and capitals with digits: no variable's name.
    for text, v in (("PASSWORD=$ABCD1234EFGH\n", "$ABCD1234EFGH"), ("password: $K9X2P7QWZ4\n", "$K9X2P7QWZ4"),
                    ("PGPASSWORD=$ABCD1234EFGH psql -h db -U app\n", "$ABCD1234EFGH")):
        add("dollar_value", "env", text, [v])
    for _ in range(2):
        v = "$" + rs(UPPER + DIGITS, 12)
        add("dollar_value", "env", f"DB_PASSWORD={v}\n", [v])
    look("reference", "env", "PASSWORD=$DB_PASSWORD\n")
    look("reference", "yaml", "password: ${DB_PASSWORD}\n")
    look("reference", "shell", "PGPASSWORD=$PGPASS psql -h db -U app\n")
    look("reference", "env", "API_KEY=$API_KEY_V2\n")
    look("description", "yaml", "fields:\n  password: the user's password\n  token: an access token for the API\n")
    look("description", "yaml", "errors:\n  password: must be at least 8\n")
    look("password_in_text", "mail", "A password reset-link-2024 was sent to your mail.\n")
    look("password_in_text", "docs", "The password Manager2000 app keeps them all.\n")

    # Command lines: a password glued to a one-letter option, sshpass's.
    for _ in range(2):
        v = pw().replace(" ", "")
        add("command_line", "shell", f"mysql -uroot -p{v} shop\n", [v])
        v = pw().replace(" ", "")
        add("command_line", "shell", f"sshpass -p {v} ssh deploy@10.0.0.5 uptime\n", [v])

    # Keys with a blank inside their quotes.
    for _ in range(2):
        v = pw()
        add("spaced_key", "json", f'{{" password": "{v}"}}\n', [v])
        v = pw()
        add("spaced_key", "json", f'{{"api_key ": "{v}", "region": "eu"}}\n', [v])

    # A provider's prefix after the provider's name.
    v = "NRAK-" + rs(UPPER + DIGITS, 27)
    add("provider_prefix", "php", f'$config["newrelic_key"] => "{v}",\n', [v])
    for _ in range(2):
        v = "live_" + rs(HEX, 35)
        add("provider_prefix", "js", f'const key = process.env.lob_api_key || "{v}";\n', [v])
        v = "live_" + rs(B64URL, 40)
        add("provider_prefix", "text", f"gocardless> {v}\n", [v])
    look("test_name", "code", "def test_live_reload_keeps_open_connections_alive():\n")

    # A known token glued to the word before it.
    for _ in range(2):
        v = "ghp_" + rs(ALNUM, 36)
        add("glued_token", "text", f"xxxx{v}\n", [v[4:]])
        v = "glpat-" + rs(B64URL, 20)
        add("glued_token", "log", f"got tokenvalue{v} from the vault\n", [v])

    # Bundler's credentials for a gem source.
    add("bundler_credentials", "env", "BUNDLE_ENTERPRISE__CONTRIBSYS__COM=user:pass\n", ["user:pass"])
    for _ in range(2):
        v = rs(HEX, 8) + ":" + rs(HEX, 8)
        add("bundler_credentials", "env", f"export BUNDLE_GEMS__CONTRIBSYS__COM={v}\n", [v])
        v = "deploy:" + pw().replace(" ", "")
        add("bundler_credentials", "yaml", f'BUNDLE_GEMS__EXAMPLE__COM: "{v}"\n', [v.split(":", 1)[1]])
    look("bundler_setting", "yaml", 'BUNDLE_PATH: "vendor/bundle"\nBUNDLE_JOBS: "4"\n')

    # Docker's auths in one line.
    for _ in range(3):
        auth = base64.b64encode(f"ci-bot:{password()}".encode()).decode()
        add("docker_auths", "json", f'{{"auths":{{"registry.example.com":{{"auth":"{auth}"}}}}}}\n', [auth])

    # A quoted YAML value that begins with ".".
    for _ in range(2):
        v = "." + rs(ALNUM, 30)
        add("dot_value", "yaml", f'generic_api_key: "{v}"\n', [v])

    # A typed default.
    add("typed_default", "python", 'class Settings(BaseSettings):\n    password: str = "hunter2hunter2"\n', ["hunter2hunter2"])
    for _ in range(2):
        v = pw()
        add("typed_default", "python", f'    api_token: Optional[str] = "{v}"\n', [v])
    look("typed_default", "python", "    password: str = Field(..., min_length=12)\n")
    look("typed_default", "python", "    password: Optional[str] = None\n")

    # curl's user option on any line, and in combined short options.
    for _ in range(2):
        v = pw().replace(" ", "")
        add("curl_user", "script", f"#!/bin/sh\nset -e\ncurl -u admin:{v} https://ci.example.com/api\n", [v])
        for opt in ("-su", "-ku", "-vu"):
            v = pw().replace(" ", "")
            add("curl_user", "script", f"#!/bin/sh\necho deploy\ncurl {opt} deploy:{v} https://x.example.com/hook\n", [v])
    look("curl_user", "script", '#!/bin/sh\ncurl -su "$CI_USER:$CI_TOKEN" https://ci.example.com\n')

    # A token as an object's key.
    v = "ghp_" + rs(ALNUM, 36)
    add("token_as_key", "json", f'{{"{v}":"x"}}\n', [v])
    return items


def main():
    corpus = secret_items() + lookalike_items() + unnamed_items() + unnamed_lookalikes() + review_items()
    mark_prefixes(corpus)
    json.dump(corpus, sys.stdout, indent=0)
    sys.stdout.write("\n")


if __name__ == "__main__":
    main()

"""Real servers for the login tests, and independent clients that prove them.

- TlsServices: InspIRCd (TLS through ssl_gnutls, asking for client
  certificates; sslinfo; ircv3_sts advertising its TLS port) linked to Atheme
  with SaslServ EXTERNAL and NickServ CERT.
- ScramServices: the same InspIRCd with a SASL agent of its own linked in
  place of Atheme, which hands each exchange to GNU SASL's own server
  (`gsasl --server`), because Debian 12's Atheme 7.2 has no SCRAM mechanism.
- The oracle clients (SaslClient, scram_steps, sts_values) use only Python's
  socket, ssl, hashlib and hmac: they check the set-ups without the bot.
Every server listens on a free loopback port; every wait is bounded."""

import base64
import hashlib
import hmac
import os
import re
import select
import shutil
import socket
import ssl
import subprocess
import threading
import time

from irc_integration import InspircdWithAtheme, free_port, port_open, wait_until

GSASL = shutil.which("gsasl") or "/usr/bin/gsasl"
CHUNK = 400


def make_certificate(directory, name, subject="/CN=localhost", extensions=()):
    """A self-signed EC certificate and its key in one PEM file `name`.pem,
    readable by servers that drop root; returns (path, SHA-256 fingerprint in
    lower-case hex without colons, as services take it)."""
    both = os.path.join(directory, name + ".pem")
    cert, key = both + ".crt", both + ".key"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "2", "-subj", subject, *extensions],
                   check=True, capture_output=True, timeout=60)
    with open(both, "w") as out:
        for part in (cert, key):
            with open(part) as source:
                out.write(source.read())
    for path in (both, cert, key):
        os.chmod(path, 0o644)
    printed = subprocess.run(["openssl", "x509", "-in", cert, "-noout", "-fingerprint", "-sha256"],
                             check=True, capture_output=True, text=True).stdout
    return both, printed.split("=", 1)[1].strip().replace(":", "").lower()


class TlsServices(InspircdWithAtheme):
    """InspIRCd + Atheme with a TLS port that asks for client certificates,
    EXTERNAL logins and an STS policy on the plain port. `cert` (for
    localhost and 127.0.0.1) is what clients must trust."""

    def __init__(self, workdir, sts_duration=3600):
        self.tls_port = free_port()
        self.cert, _ = make_certificate(
            workdir, "server", extensions=["-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"])
        super().__init__(workdir, ircd_extra=f"""<module name="ssl_gnutls">
<module name="sslinfo">
<module name="ircv3_sts">
<sslprofile name="clients" provider="gnutls" certfile="{self.cert}.crt" keyfile="{self.cert}.key"
            hash="sha256" requestclientcert="yes">
<bind address="127.0.0.1" port="{self.tls_port}" type="clients" sslprofile="clients">
<sts host="*" duration="{sts_duration}" port="{self.tls_port}">
""", services_extra="""loadmodule "modules/saslserv/external";
loadmodule "modules/nickserv/cert";
""")

    def start(self):
        super().start()
        wait_until(lambda: port_open(self.tls_port), 15, "InspIRCd's TLS port")

    def add_certificate(self, account, password, fingerprint):
        """What a person does once: IDENTIFY, then NickServ CERT ADD."""
        with IrcConnection(self.port) as irc:
            irc.register("certadder")
            irc.send(f"PRIVMSG NickServ :IDENTIFY {account} {password}")
            irc.expect(r"You are now logged in")
            irc.send(f"PRIVMSG NickServ :CERT ADD {fingerprint}")
            irc.expect(r"Added fingerprint")


class IrcConnection:
    """A line-based IRC connection, plain or TLS (verified against `ca`,
    presenting `certificate` when given)."""

    def __init__(self, port, tls=False, ca=None, certificate=None, host="localhost"):
        raw = socket.create_connection(("127.0.0.1", port), timeout=10)
        if tls:
            context = ssl.create_default_context(cafile=ca)
            if certificate:
                context.load_cert_chain(certificate)
            raw = context.wrap_socket(raw, server_hostname=host)
        self.sock = raw
        self.pending = b""
        self.lines = []

    def __enter__(self):
        return self

    def __exit__(self, *_):
        try:
            self.send("QUIT")
        except OSError:
            pass
        self.sock.close()

    def send(self, line):
        self.sock.sendall(line.encode() + b"\r\n")

    def expect(self, pattern, timeout=15):
        """The first line from now on matching `pattern` (PINGs answered)."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            while b"\r\n" in self.pending:
                raw, self.pending = self.pending.split(b"\r\n", 1)
                line = raw.decode("utf-8", "replace")
                self.lines.append(line)
                if line.startswith("PING "):
                    self.send("PONG " + line[5:])
                match = re.search(pattern, line)
                if match:
                    return match
            self.sock.settimeout(max(0.1, deadline - time.monotonic()))
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                continue
            if not data:
                break
            self.pending += data
        raise AssertionError(f"no line matching {pattern!r}; got {self.lines[-20:]}")

    def register(self, nick):
        self.send(f"NICK {nick}")
        self.send(f"USER {nick} 0 * :{nick}")
        self.expect(r" 001 ")


def sasl_login(connection, nick, mechanism, steps):
    """CAP + SASL as a careful client does it; `steps` maps each decoded
    server challenge to the raw response (or raises). Returns the numeric
    that ended the exchange ("903" or "904"...)."""
    connection.send("CAP LS 302")
    caps = connection.expect(r"CAP \S+ LS :(.*)").group(1)
    assert re.search(r"(^| )sasl(=| |$)", caps), caps
    connection.send(f"NICK {nick}")
    connection.send(f"USER {nick} 0 * :{nick}")
    connection.send("CAP REQ :sasl")
    connection.expect(r"CAP \S+ ACK")
    connection.send(f"AUTHENTICATE {mechanism}")
    collected = ""
    while True:
        match = connection.expect(r"^(?::\S+ )?(?:AUTHENTICATE :?(\S+)|(90[2-8]) )")
        if match.group(2):
            connection.send("CAP END")
            return match.group(2)
        chunk = match.group(1)
        if chunk != "+":
            collected += chunk
        if chunk != "+" and len(chunk) == CHUNK:
            continue
        challenge, collected = base64.b64decode(collected), ""
        response = base64.b64encode(steps(challenge)).decode() or "+"
        for at in range(0, len(response), CHUNK):
            connection.send("AUTHENTICATE " + response[at:at + CHUNK])
        if len(response) % CHUNK == 0 and response != "+":
            connection.send("AUTHENTICATE +")


def scram_steps(account, password, nonce=None):
    """The client side of SCRAM-SHA-256 with Python's hashlib and hmac; it
    raises if the server's signature is wrong."""
    nonce = nonce or base64.b64encode(os.urandom(24)).decode()
    state = {}

    def step(challenge):
        if "bare" not in state:
            state["bare"] = f"n={account},r={nonce}"
            return ("n,," + state["bare"]).encode()
        if "signature" not in state:
            first = challenge.decode()
            fields = dict(item.split("=", 1) for item in first.split(","))
            assert fields["r"].startswith(nonce), first
            salted = hashlib.pbkdf2_hmac("sha256", password.encode(), base64.b64decode(fields["s"]),
                                         int(fields["i"]))
            client_key = hmac.new(salted, b"Client Key", "sha256").digest()
            without_proof = f"c=biws,r={fields['r']}"
            auth = f"{state['bare']},{first},{without_proof}".encode()
            signature = hmac.new(hashlib.sha256(client_key).digest(), auth, "sha256").digest()
            proof = bytes(a ^ b for a, b in zip(client_key, signature))
            server_key = hmac.new(salted, b"Server Key", "sha256").digest()
            state["signature"] = hmac.new(server_key, auth, "sha256").digest()
            return f"{without_proof},p={base64.b64encode(proof).decode()}".encode()
        final = challenge.decode()
        if final.startswith("e="):
            raise AssertionError("server error " + final)
        assert base64.b64decode(final[2:]) == state["signature"], final
        state["verified"] = True
        return b""

    step.state = state
    return step


def sts_values(connection):
    """The value of the sts capability the server lists, or None."""
    connection.send("CAP LS 302")
    caps = connection.expect(r"CAP \S+ LS :(.*)").group(1)
    connection.send("CAP END")
    match = re.search(r"(?:^| )sts=(\S+)", caps)
    return match.group(1) if match else None


class ScramServices(TlsServices):
    """TlsServices whose SASL agent is not Atheme but GnuSaslAgent: SCRAM-SHA-256
    through a real InspIRCd. `outcomes` records [mechanism, "903"/"904"] per
    login attempt."""

    def __init__(self, workdir, accounts):
        super().__init__(workdir)
        self.agent = GnuSaslAgent(accounts)

    @property
    def outcomes(self):
        return self.agent.outcomes

    def start_services(self):
        self.agent.link(self.link_port)

    def stop(self):
        self.agent.close()
        super().stop()


class GnuSaslAgent:
    """A services server linked to InspIRCd (its server protocol 1205, under
    the name InspIRCd's <sasl target> names) that has each SASL exchange
    carried out by its own `gsasl --server` holding the account's password:
    GNU SASL's SCRAM-SHA-256, since Debian's Atheme 7.2 has none. It lists
    PLAIN too but refuses it, so a client that does not prefer SCRAM fails
    visibly."""

    NAME, SID, UID = "services.zvdice.test", "00A", "00AAAAAAA"

    def __init__(self, accounts):
        self.accounts = accounts
        self.outcomes = []
        self.sessions = {}  # client UID -> its exchange
        self.sock = None
        self.synced = threading.Event()

    def link(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.sock.settimeout(None)
        for line in ("CAPAB START 1205", "CAPAB CAPABILITIES :PROTOCOL=1205", "CAPAB END",
                     f"SERVER {self.NAME} linkpass 0 {self.SID} :GNU SASL agent"):
            self._send(line)
        threading.Thread(target=self._serve, daemon=True).start()
        if not self.synced.wait(15):
            raise AssertionError("the GNU SASL agent did not link to InspIRCd")

    def close(self):
        if self.sock:
            try:
                self.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            self.sock.close()
        for session in self.sessions.values():
            self._stop_gsasl(session)

    def _send(self, line):
        self.sock.sendall(line.encode() + b"\r\n")

    def _serve(self):
        pending = b""
        try:
            while True:
                data = self.sock.recv(65536)
                if not data:
                    return
                pending += data
                while b"\n" in pending:
                    raw, pending = pending.split(b"\n", 1)
                    self._receive(raw.decode("utf-8", "replace").rstrip("\r").split(" "))
        except OSError:
            return

    def _receive(self, words):
        now = int(time.time())
        if words[0] == "SERVER":
            self._send(f":{self.SID} BURST {now}")
            self._send(f":{self.SID} UID {self.UID} {now} SaslServ {self.NAME} {self.NAME} "
                       f"SaslServ 127.0.0.1 {now} +io :SASL")
            self._send(f":{self.SID} METADATA * saslmechlist :PLAIN,SCRAM-SHA-256")
            self._send(f":{self.SID} ENDBURST")
        elif len(words) > 1 and words[1] == "ENDBURST":
            self.synced.set()
        elif len(words) > 2 and words[1] == "PING":
            self._send(f":{self.SID} PONG {words[0][1:]}")
        elif len(words) > 7 and words[1] == "ENCAP" and words[3] == "SASL":
            # :<ircd> ENCAP <us> SASL <client> <agent> <mode> <data...>
            self._sasl(words[0][1:], words[4], words[6], words[7])

    def _sasl(self, ircd, client, mode, data):
        def reply(*parts):
            self._send(f":{self.SID} ENCAP {ircd} SASL {self.UID} {client} " + " ".join(parts))

        def finish(outcome):
            session["outcome"][1] = outcome
            self._stop_gsasl(session)
            reply("D", "S" if outcome == "903" else "F")

        if mode == "S":
            self._stop_gsasl(self.sessions.get(client, {}))
            session = self.sessions[client] = {"outcome": [data, None], "pending": "",
                                               "gsasl": None, "verified": False}
            self.outcomes.append(session["outcome"])
            if data != "SCRAM-SHA-256":
                return finish("904")
            return reply("C", "+")
        session = self.sessions.get(client)
        if session is None or session["outcome"][1] or mode not in ("C", "D"):
            return None
        if mode == "D":
            return finish("904")
        if data != "+":
            session["pending"] += data
            if len(data) == CHUNK:
                return None
        message, session["pending"] = session["pending"], ""
        if session["verified"]:
            self._send(f":{self.SID} METADATA {client} accountname :{session['account']}")
            return finish("903")
        if session["gsasl"] is None:
            first = base64.b64decode(message).decode("utf-8", "replace")
            session["account"] = dict(item.split("=", 1) for item in first.split(",")[2:]
                                      if "=" in item).get("n", "")
            if session["account"] not in self.accounts:
                return finish("904")
            session["gsasl"] = subprocess.Popen(
                [GSASL, "--server", "--mechanism=SCRAM-SHA-256", "--no-starttls", "--quiet",
                 f"--password={self.accounts[session['account']]}"],
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        answer = self._ask_gsasl(session["gsasl"], message)
        if answer is None:
            return finish("904")
        session["verified"] = base64.b64decode(answer).startswith(b"v=")
        for at in range(0, len(answer), CHUNK):
            reply("C", answer[at:at + CHUNK])
        if len(answer) % CHUNK == 0:
            reply("C", "+")
        return None

    @staticmethod
    def _ask_gsasl(agent, message):
        """Hands gsasl one client message; its base64 answer, or None when it
        refused the login. Its output is read from the descriptor itself, so
        no line waits in a Python buffer that select() cannot see."""
        agent.stdin.write(message.encode() + b"\n")
        agent.stdin.flush()
        output = b""
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            ready, _, _ = select.select([agent.stdout], [], [], 0.2)
            if not ready:
                continue
            data = os.read(agent.stdout.fileno(), 65536)
            if not data or b"error" in data:
                return None
            output += data
            # gsasl also prints prompts, the mechanism's name and warnings;
            # only whole lines count.
            for line in output.decode("ascii", "replace").split("\n")[:-1]:
                line = line.strip()
                if re.fullmatch(r"[A-Za-z0-9+/]{12,}=*", line) and len(line) % 4 == 0:
                    return line
        return None

    @staticmethod
    def _stop_gsasl(session):
        process = session.get("gsasl")
        session["gsasl"] = None
        if process:
            process.kill()
            process.wait()
            process.stdin.close()
            process.stdout.close()


class Recorder:
    """A port that takes connections, records what arrives and answers in
    plain text: whatever connects here expecting TLS fails its handshake,
    and any plain-text IRC sent here shows in `received`."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4)
        self.port = self.listener.getsockname()[1]
        self.received = b""
        self.connections = 0
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            self.connections += 1
            with connection:
                connection.settimeout(2)
                try:
                    connection.sendall(b"NOTICE * :plain text only\r\n")
                    self.received += connection.recv(4096)
                except OSError:
                    pass

    def close(self):
        try:
            self.listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.listener.close()

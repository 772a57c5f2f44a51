#!/usr/bin/python3
"""Runs a command on a private system bus where mocked service and login managers answer.

    bus_peer.py SCENARIO COMMAND...

SCENARIO is "managers" (a service manager with units in every state and a login manager that
gives the caller a local Wayland session), "empty" (a bus with nobody on it) or "stalled" (a
service manager that takes seconds to answer and a login manager that knows no session of the
caller). The command inherits DBUS_SYSTEM_BUS_ADDRESS; its exit status is this script's.

The idle scenarios give only a login manager's idle hint, in a (pretend) Wayland session: the
command inherits WAYLAND_DISPLAY, nothing listening there, and no DISPLAY. "idle": idle for 90 s;
"active": not idle, the hint last changed a minute ago; "never": nobody ever reported one.
"""

import os
import subprocess
import sys
import tempfile
import time

import dbus
import dbusmock

SYSTEMD = ('org.freedesktop.systemd1', '/org/freedesktop/systemd1',
           'org.freedesktop.systemd1.Manager')
LOGIND = ('org.freedesktop.login1', '/org/freedesktop/login1', 'org.freedesktop.login1.Manager')
SESSION = '/org/freedesktop/login1/session/c1'

# name, description, load, active, sub state, following, path, job id, job type, job path
UNITS = [
    ('ssh.service', 'OpenBSD Secure Shell server', 'active', 'running'),
    ('cron.service', 'Regular background program processing daemon', 'active', 'running'),
    ('systemd-journald.service', 'Journal Service', 'active', 'running'),
    ('apt-daily.service', 'Daily apt download activities', 'inactive', 'dead'),
    ('fstrim.service', 'Discard unused blocks', 'inactive', 'dead'),
    ('planted-broken.service', 'A service that failed', 'failed', 'failed'),
    ('apt-daily-upgrade.service', 'Daily apt upgrade', 'activating', 'start'),
    ('ssh.socket', 'OpenBSD Secure Shell server socket', 'active', 'listening'),
    ('-.mount', 'Root Mount', 'active', 'mounted'),
]


def units_code():
    rows = []
    for name, description, active, sub in UNITS:
        rows.append(f'({name!r}, {description!r}, "loaded", {active!r}, {sub!r}, "", '
                    f'dbus.ObjectPath("/org/freedesktop/systemd1/unit/x"), dbus.UInt32(0), "", '
                    f'dbus.ObjectPath("/"))')
    return 'ret = [' + ', '.join(rows) + ']'


IDLE_HINTS = {'idle': (True, 90), 'active': (False, 60), 'never': (False, None)}


def idle_hint(scenario):
    hint, ago = IDLE_HINTS[scenario]
    now = time.clock_gettime_ns(time.CLOCK_MONOTONIC) // 1000
    return {
        'IdleHint': dbus.Boolean(hint),
        'IdleSinceHint': dbus.UInt64(0),
        'IdleSinceHintMonotonic': dbus.UInt64(0 if ago is None else now - ago * 1_000_000),
    }


def spawn(service):
    name, path, interface = service
    proc = dbusmock.DBusTestCase.spawn_server(name, path, interface, system_bus=True,
                                              stdout=subprocess.DEVNULL)
    bus = dbusmock.DBusTestCase.get_dbus(system_bus=True)
    mock = dbus.Interface(bus.get_object(name, path), dbusmock.MOCK_IFACE)
    return proc, mock


CONFIG = '''<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:dir={dir}</listen>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
'''


def main():
    scenario, command = sys.argv[1], sys.argv[2:]
    tmp = tempfile.TemporaryDirectory(prefix='fenwyr-bus-')
    config = os.path.join(tmp.name, 'system.conf')
    with open(config, 'w', encoding='utf-8') as f:
        f.write(CONFIG.format(dir=tmp.name))
    # A bus of our own, in the foreground, so that it ends when we end it.
    daemon = subprocess.Popen(['dbus-daemon', '--nofork', '--print-address=1',
                               '--config-file=' + config],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    os.environ['DBUS_SYSTEM_BUS_ADDRESS'] = daemon.stdout.readline().strip()
    procs = []
    try:
        if scenario in ('managers', 'stalled'):
            proc, systemd = spawn(SYSTEMD)
            procs.append(proc)
            code = units_code() if scenario == 'managers' else 'import time; time.sleep(5); ret = []'
            systemd.AddMethod(SYSTEMD[2], 'ListUnits', '', 'a(ssssssouso)', code)
            proc, logind = spawn(LOGIND)
            procs.append(proc)
            if scenario == 'managers':
                logind.AddMethod(
                    LOGIND[2], 'GetSession', 's', 'o',
                    'if args[0] != "auto":\n'
                    '    raise dbus.exceptions.DBusException("no such session", '
                    'name="org.freedesktop.login1.NoSuchSession")\n'
                    f'ret = dbus.ObjectPath({SESSION!r})')
                logind.AddObject(SESSION, 'org.freedesktop.login1.Session', {
                    'Type': 'wayland',
                    'Remote': False,
                    'Name': 'planted-user',
                    'RemoteHost': '',
                }, [])
            else:
                logind.AddMethod(
                    LOGIND[2], 'GetSession', 's', 'o',
                    'raise dbus.exceptions.DBusException("no session", '
                    'name="org.freedesktop.login1.NoSuchSession")')
        env = dict(os.environ)
        for var in ('DISPLAY', 'WAYLAND_DISPLAY', 'XDG_SESSION_TYPE', 'SSH_CONNECTION',
                    'SSH_CLIENT', 'SSH_TTY'):
            env.pop(var, None)
        if scenario in IDLE_HINTS:
            proc, logind = spawn(LOGIND)
            procs.append(proc)
            logind.AddProperties(LOGIND[2], idle_hint(scenario))
            env['WAYLAND_DISPLAY'] = 'fenwyr-test-wayland'
        run = subprocess.run(command, env=env, stdin=subprocess.DEVNULL, check=False)
        return run.returncode
    finally:
        for proc in procs + [daemon]:
            proc.terminate()
            proc.wait()
        tmp.cleanup()


if __name__ == '__main__':
    sys.exit(main())

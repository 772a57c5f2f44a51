#!/usr/bin/python3
"""Runs a command on a private system bus where a mocked login manager gives its idle hint.

    logind_peer.py SCENARIO COMMAND...

SCENARIO is "idle" (idle for 90 s), "active" (not idle, the hint last changed a minute ago) or
"never" (nobody ever reported an idle hint). The command inherits DBUS_SYSTEM_BUS_ADDRESS and
WAYLAND_DISPLAY (a Wayland session's marker, nothing listens there); DISPLAY is removed. Its exit
status is this script's.
"""

import os
import subprocess
import sys
import tempfile
import time

import dbus
import dbusmock

LOGIND = ('org.freedesktop.login1', '/org/freedesktop/login1', 'org.freedesktop.login1.Manager')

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
    tmp = tempfile.TemporaryDirectory(prefix='fenwyr-idle-bus-')
    config = os.path.join(tmp.name, 'system.conf')
    with open(config, 'w', encoding='utf-8') as f:
        f.write(CONFIG.format(dir=tmp.name))
    daemon = subprocess.Popen(['dbus-daemon', '--nofork', '--print-address=1',
                               '--config-file=' + config],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    os.environ['DBUS_SYSTEM_BUS_ADDRESS'] = daemon.stdout.readline().strip()
    procs = [daemon]
    try:
        name, path, interface = LOGIND
        proc = dbusmock.DBusTestCase.spawn_server(name, path, interface, system_bus=True,
                                                  stdout=subprocess.DEVNULL)
        procs.insert(0, proc)
        bus = dbusmock.DBusTestCase.get_dbus(system_bus=True)
        mock = dbus.Interface(bus.get_object(name, path), dbusmock.MOCK_IFACE)
        now = time.clock_gettime_ns(time.CLOCK_MONOTONIC) // 1000
        hint, since = {
            'idle': (True, now - 90_000_000),
            'active': (False, now - 60_000_000),
            'never': (False, 0),
        }[scenario]
        mock.AddProperties(interface, {
            'IdleHint': dbus.Boolean(hint),
            'IdleSinceHint': dbus.UInt64(0),
            'IdleSinceHintMonotonic': dbus.UInt64(since),
        })
        env = dict(os.environ)
        env.pop('DISPLAY', None)
        env['WAYLAND_DISPLAY'] = 'fenwyr-test-wayland'
        run = subprocess.run(command, env=env, stdin=subprocess.DEVNULL, check=False)
        return run.returncode
    finally:
        for p in procs:
            p.terminate()
            p.wait()
        tmp.cleanup()


if __name__ == '__main__':
    sys.exit(main())

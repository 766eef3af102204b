'''The systemd user manager as the shell sees it on the bus, for the tests:
takes Subscribe and has the unit corvane.service, whose PropertiesChanged the
scenario sends (the scenario's systemctl stand-in runs the unit itself).'''

BUS_NAME = 'org.freedesktop.systemd1'
MAIN_OBJ = '/org/freedesktop/systemd1'
MAIN_IFACE = 'org.freedesktop.systemd1.Manager'
SYSTEM_BUS = False

UNIT_PATH = '/org/freedesktop/systemd1/unit/corvane_2eservice'


def load(mock, parameters):
    mock.AddMethods(MAIN_IFACE, [('Subscribe', '', '', '')])
    mock.AddObject(UNIT_PATH, 'org.freedesktop.systemd1.Unit', {'ActiveState': 'active'}, [])

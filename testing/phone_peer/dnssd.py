"""The phone's DNS-SD side on an independent mDNS stack (python3-zeroconf), line driven on stdin:

    browse                       print "seen NAME PORT TXTHEX" for every instance of the service type
    advertise NAME PORT TXTHEX   publish an instance with exactly these TXT RDATA bytes
    update NAME PORT TXTHEX      replace the TXT RDATA of a published instance
    unadvertise NAME             withdraw a published instance (goodbye packets)
    quit

Run it in the phone's network namespace; it binds the one address given on the command line."""
import sys
import threading

from zeroconf import ServiceBrowser, ServiceInfo, ServiceStateChange, Zeroconf

TYPE = "_zeb-connect._udp.local."


def say(line):
    print(line, flush=True)


def main():
    address = sys.argv[1]
    zc = Zeroconf(interfaces=[address])
    browsers = []
    published = {}

    def info_of(name, port, txt):
        return ServiceInfo(TYPE, name + "." + TYPE, port=port, properties=txt,
                           server=name + "-phone.local.", addresses=[bytes(map(int, address.split(".")))])

    def on_change(zeroconf, service_type, name, state_change):
        if state_change not in (ServiceStateChange.Added, ServiceStateChange.Updated):
            return

        def resolve():
            info = zeroconf.get_service_info(service_type, name, timeout=3000)
            if info is not None:
                say("seen %s %d %s" % (name[:-len(TYPE) - 1], info.port, (info.text or b"").hex()))
        threading.Thread(target=resolve, daemon=True).start()

    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        if words[0] == "browse":
            browsers.append(ServiceBrowser(zc, TYPE, handlers=[on_change]))
        elif words[0] == "advertise":
            name, port, txt = words[1], int(words[2]), bytes.fromhex(words[3])
            published[name] = info_of(name, port, txt)
            zc.register_service(published[name])
        elif words[0] == "update":
            name, port, txt = words[1], int(words[2]), bytes.fromhex(words[3])
            published[name] = info_of(name, port, txt)
            zc.update_service(published[name])
        elif words[0] == "unadvertise":
            zc.unregister_service(published.pop(words[1]))
        elif words[0] == "quit":
            break
        say("ok " + words[0])
    zc.close()


if __name__ == "__main__":
    main()

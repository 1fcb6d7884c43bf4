# Steps of the end-to-end scripts that run over IPv6.

# Ends the script with status 77 (skipped) where the loopback has no IPv6.
skip_without_ipv6_loopback() {
    python3 -c 'import socket; socket.socket(socket.AF_INET6, socket.SOCK_DGRAM).bind(("::1", 0))' 2>/dev/null ||
        { echo "SKIP: no IPv6 on the loopback"; exit 77; }
}

# A UDP port free for both families at once, as a dual-stack host takes it.
free_dual_stack_port() {
    python3 -c '
import socket
s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
s.bind(("::", 0)); print(s.getsockname()[1])'
}

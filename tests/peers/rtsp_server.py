#!/usr/bin/python3
"""Loopback RTSP server for the tests: generated pictures on these mount paths.

  /h264        H.264 (x264, one thread, so each key frame is one key packet)
  /mjpeg       Motion JPEG
  /secure      H.264 behind Basic and Digest authentication
  /h264-audio  H.264 as the first track, a G.711 audio track after it
  /audio-h264  the audio track first, H.264 after it
  /udp-only    H.264 over UDP only: SETUP over TCP is answered with
               461 Unsupported transport, as some servers do
  /h264-bframes  H.264 High with 2 B-frames (x264 without its zero-latency tune)
  /h265        H.265 (x265, with its B-frames)
  /relay       with --relay-port only: H.264 frames that come one per UDP
               datagram to that port on 127.0.0.1 (a benchmark's camera)

Beside it, on a port of its own, a server that answers every request (one
H.264 track described, SETUP and PLAY accepted) and never sends a packet.

Listens on 127.0.0.1 only; the RTP ports it sends from are bound to 127.0.0.1
too. With --port 0 the system picks the port. Once listening it prints one line
"READY <port> SILENT <port>" on stdout; the C++ side waits for it. SIGTERM or
SIGINT end it.

Run it with Debian's /usr/bin/python3: python3-gi belongs to that interpreter.
The password may come from an environment variable (--password-env) so that it
does not show in the process list.
"""

import argparse
import ctypes
import os
import signal
import socket
import sys
import threading

try:
    import gi
    gi.require_version("Gst", "1.0")
    gi.require_version("GstRtsp", "1.0")
    gi.require_version("GstRtspServer", "1.0")
    from gi.repository import GLib, Gst, GstRtsp, GstRtspServer
except (ImportError, ValueError) as error:
    print(f"FAILED python gi with GstRtspServer is missing: {error}", flush=True)
    sys.exit(2)

H264_PATH = "/h264"
MJPEG_PATH = "/mjpeg"
AUTH_PATH = "/secure"
H264_AUDIO_PATH = "/h264-audio"
AUDIO_H264_PATH = "/audio-h264"
UDP_ONLY_PATH = "/udp-only"
H264_BFRAMES_PATH = "/h264-bframes"
H265_PATH = "/h265"
RELAY_PATH = "/relay"
USER_ROLE = "user"
ANONYMOUS_ROLE = "anonymous"


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--port", type=int, default=0, help="0 lets the system choose")
    parser.add_argument("--width", type=int, default=320)
    parser.add_argument("--height", type=int, default=240)
    parser.add_argument("--rate", type=int, default=25, help="frames per second")
    parser.add_argument("--gop", type=int, default=25, help="key frame spacing in frames")
    parser.add_argument("--user", default="user")
    parser.add_argument("--password", default=None)
    parser.add_argument("--password-env", default=None,
                        help="name of the environment variable holding the password")
    parser.add_argument("--auth-methods", default="basic,digest",
                        help="offered on the secure path: basic, digest or basic,digest")
    parser.add_argument("--relay-port", type=int, default=0,
                        help="serve /relay: H.264 frames that come one per UDP datagram to this port")
    parser.add_argument("--rtp-ports", default="40000-49999",
                        help="range of the RTP/RTCP ports for UDP transport")
    args = parser.parse_args()
    if args.password_env:
        args.password = os.environ.get(args.password_env)
        if args.password is None:
            parser.error(f"environment variable {args.password_env} is not set")
    if args.password is None:
        args.password = "password"
    args.auth_methods = set(args.auth_methods.split(","))
    if not args.auth_methods or not args.auth_methods <= {"basic", "digest"}:
        parser.error("--auth-methods takes basic, digest or basic,digest")
    return args


def source(args):
    return (f"videotestsrc is-live=true pattern=ball ! "
            f"video/x-raw,width={args.width},height={args.height},"
            f"framerate={args.rate}/1 ! videoconvert")


def h264_branch(args, pay):
    return (f"{source(args)} ! video/x-raw,format=I420 ! "
            f"x264enc tune=zerolatency speed-preset=ultrafast threads=1 "
            f"key-int-max={args.gop} ! video/x-h264,profile=baseline ! "
            f"rtph264pay name={pay} pt=96 config-interval=-1")


def h264_bframes_launch(args):
    return (f"( {source(args)} ! video/x-raw,format=I420 ! "
            f"x264enc speed-preset=ultrafast threads=1 bframes=2 b-adapt=false rc-lookahead=5 "
            f"key-int-max={args.gop} ! video/x-h264,profile=high ! "
            f"rtph264pay name=pay0 pt=96 config-interval=-1 )")


def h265_launch(args):
    return (f"( {source(args)} ! video/x-raw,format=I420 ! "
            f"x265enc speed-preset=ultrafast key-int-max={args.gop} "
            f"option-string=\"bframes=3:rc-lookahead=5:pools=1:frame-threads=1\" ! "
            f"rtph265pay name=pay0 pt=96 config-interval=-1 )")


def audio_branch(pay):
    # 8 kHz G.711 in packets of 20 ms: 50 audio packets a second between the pictures.
    return (f"audiotestsrc is-live=true wave=sine ! audio/x-raw,rate=8000,channels=1 ! "
            f"audioconvert ! mulawenc ! rtppcmupay name={pay} pt=0 min-ptime=20000000 max-ptime=20000000")


def h264_launch(args):
    return f"( {h264_branch(args, 'pay0')} )"


def h264_audio_launch(args):
    return f"( {h264_branch(args, 'pay0')} {audio_branch('pay1')} )"


def audio_h264_launch(args):
    return f"( {audio_branch('pay0')} {h264_branch(args, 'pay1')} )"


def relay_launch(args):
    # Each datagram is one whole frame (a byte stream access unit), so the
    # payloader sends it at once and marks its end.
    return (f"( udpsrc address=127.0.0.1 port={args.relay_port} mtu=65536 "
            f"caps=\"video/x-h264,stream-format=byte-stream,alignment=au\" ! "
            f"rtph264pay name=pay0 pt=96 config-interval=-1 )")


def mjpeg_launch(args):
    # The RTP payload carries only 4:2:0 and 4:2:2 pictures.
    return (f"( {source(args)} ! video/x-raw,format=I420 ! jpegenc quality=80 ! "
            f"rtpjpegpay name=pay0 pt=26 )")


def permissions(role, construct):
    return Gst.Structure.new_from_string(
        f"{role}, media.factory.access=(boolean)true, "
        f"media.factory.construct=(boolean){'true' if construct else 'false'}")


def make_factory(launch, pool, open_to_all, protocols=None, shared=False):
    factory = GstRtspServer.RTSPMediaFactory()
    factory.set_launch(launch)
    if protocols is not None:
        factory.set_protocols(protocols)
    # Each client gets a pipeline of its own, as each camera of a test stands
    # for a camera of its own. A shared media is paused, suspended and taken
    # down by one client while another plays it ("prepared by other client"),
    # and a client that comes while it goes down is refused (503). Only the
    # relay, whose source is one UDP port, is shared.
    factory.set_shared(shared)
    factory.set_address_pool(pool)
    factory.add_role_from_structure(permissions(USER_ROLE, True))
    # An anonymous client may see a protected path but not play it: the server
    # answers 401 with its challenge (without access it would answer 404).
    factory.add_role_from_structure(permissions(ANONYMOUS_ROLE, open_to_all))
    return factory


def set_supported_methods(auth, names):
    """Offers the named methods in the server's challenge.

    The introspection data declares the method set as a plain enumeration, so
    Python refuses "basic and digest" as one value; the C call takes it.
    """
    value = 0
    if "basic" in names:
        value |= int(GstRtsp.RTSPAuthMethod.BASIC)
    if "digest" in names:
        value |= int(GstRtsp.RTSPAuthMethod.DIGEST)
    if value in (int(GstRtsp.RTSPAuthMethod.BASIC), int(GstRtsp.RTSPAuthMethod.DIGEST)):
        auth.set_supported_methods(GstRtsp.RTSPAuthMethod(value))
        return
    library = ctypes.CDLL("libgstrtspserver-1.0.so.0")
    library.gst_rtsp_auth_set_supported_methods.argtypes = [ctypes.c_void_p, ctypes.c_int]
    library.gst_rtsp_auth_set_supported_methods.restype = None
    # A PyGObject wrapper holds its GObject pointer right after the object header.
    pointer = ctypes.c_void_p.from_address(id(auth) + object.__basicsize__).value
    library.gst_rtsp_auth_set_supported_methods(pointer, value)
    if int(auth.get_supported_methods()) != value:
        raise RuntimeError("cannot offer Basic and Digest authentication together")


def make_auth(args):
    auth = GstRtspServer.RTSPAuth()
    user_token = GstRtspServer.RTSPToken()
    user_token.set_string("media.factory.role", USER_ROLE)
    if "basic" in args.auth_methods:
        auth.add_basic(GstRtspServer.RTSPAuth.make_basic(args.user, args.password), user_token)
    if "digest" in args.auth_methods:
        auth.add_digest(args.user, args.password, user_token)
    set_supported_methods(auth, args.auth_methods)
    # Clients without credentials get the anonymous role: the open paths allow it.
    anonymous = GstRtspServer.RTSPToken()
    anonymous.set_string("media.factory.role", ANONYMOUS_ROLE)
    auth.set_default_token(anonymous)
    return auth


def silent_reply(request, port):
    """The answer of the silent server to one request, or None to close."""
    lines = request.split("\r\n")
    method, url = (lines[0].split(" ") + ["", ""])[:2]
    headers = {}
    for line in lines[1:]:
        if ":" in line:
            name, value = line.split(":", 1)
            headers[name.strip().lower()] = value.strip()
    head = f"RTSP/1.0 200 OK\r\nCSeq: {headers.get('cseq', '0')}\r\n"
    if method == "OPTIONS":
        return head + "Public: OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN, GET_PARAMETER\r\n\r\n"
    if method == "DESCRIBE":
        sdp = ("v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=silent\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
               "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:track0\r\n")
        return (head + f"Content-Base: {url.rstrip('/')}/\r\nContent-Type: application/sdp\r\n"
                f"Content-Length: {len(sdp)}\r\n\r\n{sdp}")
    if method == "SETUP":
        transport = headers.get("transport", "")
        if "client_port=" in transport:
            transport += f";server_port={port + 1}-{port + 2}"
        return head + f"Transport: {transport}\r\nSession: 12345678;timeout=60\r\n\r\n"
    if method in ("PLAY", "GET_PARAMETER", "SET_PARAMETER"):
        return head + "Session: 12345678\r\n\r\n"
    if method == "TEARDOWN":
        return None
    return f"RTSP/1.0 405 Method Not Allowed\r\nCSeq: {headers.get('cseq', '0')}\r\n\r\n"


def serve_silent_client(connection, port):
    with connection:
        data = b""
        while True:
            chunk = connection.recv(4096)
            if not chunk:
                return
            data += chunk
            while b"\r\n\r\n" in data:
                request, data = data.split(b"\r\n\r\n", 1)
                reply = silent_reply(request.decode("latin-1"), port)
                if reply is None:
                    return
                connection.sendall(reply.encode("latin-1"))


def start_silent_server():
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    port = listener.getsockname()[1]

    def accept():
        while True:
            connection, _ = listener.accept()
            threading.Thread(target=serve_silent_client, args=(connection, port), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    return port


def main():
    args = parse_args()
    Gst.init(None)

    server = GstRtspServer.RTSPServer()
    server.set_address("127.0.0.1")
    server.set_service(str(args.port))

    low, high = (int(p) for p in args.rtp_ports.split("-"))
    pool = GstRtspServer.RTSPAddressPool()
    # A unicast range (ttl 0) makes the server bind its RTP sockets to 127.0.0.1.
    if not pool.add_range("127.0.0.1", "127.0.0.1", low, high, 0):
        print("FAILED cannot set the RTP address range", flush=True)
        return 2

    # Every path's pipeline is built once here, so that a missing element
    # shows at the start and not as a refused DESCRIBE in some test.
    for path, launch in ((H264_PATH, h264_launch(args)), (MJPEG_PATH, mjpeg_launch(args)),
                         (H264_AUDIO_PATH, h264_audio_launch(args)),
                         (AUDIO_H264_PATH, audio_h264_launch(args)),
                         (H264_BFRAMES_PATH, h264_bframes_launch(args)), (H265_PATH, h265_launch(args))):
        try:
            Gst.parse_launch(launch).set_state(Gst.State.NULL)
        except GLib.Error as error:
            print(f"FAILED the pipeline of {path} cannot be built: {error.message}", flush=True)
            return 2

    mounts = server.get_mount_points()
    mounts.add_factory(H264_PATH, make_factory(h264_launch(args), pool, True))
    mounts.add_factory(MJPEG_PATH, make_factory(mjpeg_launch(args), pool, True))
    mounts.add_factory(AUTH_PATH, make_factory(h264_launch(args), pool, False))
    mounts.add_factory(H264_AUDIO_PATH, make_factory(h264_audio_launch(args), pool, True))
    mounts.add_factory(AUDIO_H264_PATH, make_factory(audio_h264_launch(args), pool, True))
    mounts.add_factory(H264_BFRAMES_PATH, make_factory(h264_bframes_launch(args), pool, True))
    mounts.add_factory(H265_PATH, make_factory(h265_launch(args), pool, True))
    mounts.add_factory(UDP_ONLY_PATH, make_factory(h264_launch(args), pool, True,
                                                   GstRtsp.RTSPLowerTrans.UDP))
    if args.relay_port:
        mounts.add_factory(RELAY_PATH, make_factory(relay_launch(args), pool, True, shared=True))
    server.set_auth(make_auth(args))

    loop = GLib.MainLoop()
    if server.attach(None) == 0:
        print(f"FAILED cannot listen on 127.0.0.1:{args.port}", flush=True)
        return 1
    for signum in (signal.SIGTERM, signal.SIGINT):
        GLib.unix_signal_add(GLib.PRIORITY_HIGH, signum, loop.quit)
    silent_port = start_silent_server()
    print(f"READY {server.get_bound_port()} SILENT {silent_port}", flush=True)
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""Finding and declaring libkelvadorin for ctypes; see the package docstring."""

import ctypes
import ctypes.util
import os
import pathlib
import sys
import threading

ENV_VAR = "KELVADORIN_LIBRARY"
LIBRARY_FILE = "libkelvadorin.so"
NAMESPACE_MAX = 32


class CEntry(ctypes.Structure):
    _fields_ = [
        ("namespace_label", ctypes.c_char * (NAMESPACE_MAX + 1)),
        ("file_id", ctypes.c_uint32),
        ("type_id", ctypes.c_uint32),
        ("size", ctypes.c_uint32),
        ("stored_size", ctypes.c_uint32),
        ("flags", ctypes.c_uint8),
    ]


class CFlagBits(ctypes.Structure):
    _fields_ = [
        ("zstd", ctypes.c_uint8),
        ("reserved", ctypes.c_uint8),
        ("marker_shift", ctypes.c_uint8),
        ("marker_max", ctypes.c_uint8),
    ]


class CHeader(ctypes.Structure):
    _fields_ = [
        ("version", ctypes.c_uint32),
        ("entry_count", ctypes.c_uint32),
        ("index_offset", ctypes.c_uint64),
        ("metadata_size", ctypes.c_uint32),
        ("file_length", ctypes.c_uint64),
    ]


class CNamespace(ctypes.Structure):
    _fields_ = [
        ("label", ctypes.c_char * (NAMESPACE_MAX + 1)),
        ("start", ctypes.c_uint32),
        ("count", ctypes.c_uint32),
    ]


class CSyncResult(ctypes.Structure):
    _fields_ = [
        ("entries", ctypes.c_uint64),
        ("reused_from_target", ctypes.c_uint64),
        ("from_seeds", ctypes.c_uint64),
        ("downloaded", ctypes.c_uint64),
        ("bytes_received", ctypes.c_uint64),
        ("requests", ctypes.c_uint64),
        ("fetched_bytes", ctypes.c_uint64),
        ("resumed_bytes", ctypes.c_uint64),
        ("source_has_manifest", ctypes.c_int),
    ]


_P = ctypes.c_void_p
_PP = ctypes.POINTER(ctypes.c_void_p)
_STR = ctypes.c_char_p
_U32 = ctypes.c_uint32
_INT = ctypes.c_int
_SIZE = ctypes.c_size_t
# int (*)(uint64_t done, uint64_t total, void *user_data)
SYNC_PROGRESS = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_uint64, ctypes.c_uint64, ctypes.c_void_p)

# name: (result type, argument types), as declared in kelvadorin.h.
_PROTOTYPES = {
    "kdr_entry_flag_bits": (CFlagBits, []),
    "kdr_version": (_STR, []),
    "kdr_status_text": (_STR, [_INT]),
    "kdr_kind_name": (_STR, [_U32]),
    "kdr_kind_names": (_STR, []),
    "kdr_parse_kind": (_INT, [_STR, ctypes.POINTER(_U32)]),
    "kdr_string_free": (None, [_P]),
    "kdr_bytes_free": (None, [_P]),
    "kdr_archive_open": (_INT, [_STR, _PP, _PP]),
    "kdr_archive_open_with_timeout": (_INT, [_STR, _U32, _PP, _PP]),
    "kdr_archive_close": (None, [_P]),
    "kdr_archive_interrupt": (None, [_P]),
    "kdr_archive_last_error": (_STR, [_P]),
    "kdr_archive_header": (_INT, [_P, ctypes.POINTER(CHeader)]),
    "kdr_archive_namespace_count": (_INT, [_P, ctypes.POINTER(_SIZE)]),
    "kdr_archive_namespace_at": (_INT, [_P, _SIZE, ctypes.POINTER(CNamespace)]),
    "kdr_archive_find": (_INT, [_P, _STR, _U32, ctypes.POINTER(CEntry)]),
    "kdr_archive_read": (_INT, [_P, _STR, _U32, _PP, ctypes.POINTER(_SIZE)]),
    "kdr_archive_texture": (
        _INT,
        [_P, _STR, _U32, ctypes.POINTER(_U32), ctypes.POINTER(_U32), _PP, ctypes.POINTER(_SIZE)],
    ),
    "kdr_png_write": (_INT, [_STR, ctypes.c_char_p, _U32, _U32, _PP]),
    "kdr_entries_begin": (_INT, [_P, _STR, _PP]),
    "kdr_entries_next": (_INT, [_P, ctypes.POINTER(CEntry), ctypes.POINTER(_INT)]),
    "kdr_entries_last_error": (_STR, [_P]),
    "kdr_entries_free": (None, [_P]),
    "kdr_max_threads": (ctypes.c_uint, []),
    "kdr_writer_create": (_INT, [_STR, _PP, _PP]),
    "kdr_writer_create_threaded": (_INT, [_STR, ctypes.c_uint, _PP, _PP]),
    "kdr_writer_add": (_INT, [_P, _STR, _U32, _U32, _STR, _SIZE]),
    "kdr_writer_finish": (_INT, [_P]),
    "kdr_writer_abandon": (_INT, [_P]),
    "kdr_writer_last_error": (_STR, [_P]),
    "kdr_writer_free": (None, [_P]),
    "kdr_sync": (
        _INT,
        [_STR, _STR, ctypes.POINTER(ctypes.c_char_p), _SIZE, _U32, ctypes.POINTER(CSyncResult), _PP],
    ),
    "kdr_sync_with_progress": (
        _INT,
        [
            _STR,
            _STR,
            ctypes.POINTER(ctypes.c_char_p),
            _SIZE,
            _U32,
            SYNC_PROGRESS,
            ctypes.c_void_p,
            ctypes.POINTER(CSyncResult),
            ctypes.POINTER(_INT),
            _PP,
        ],
    ),
}


def candidates():
    """The places looked at, in order (lazily): the variable alone when it is set."""
    configured = os.environ.get(ENV_VAR)
    if configured:
        yield pathlib.Path(configured)
        return
    try:
        # Written by cmake --install, or by pip from pkg-config: where the library was installed.
        from . import _library_path
    except ImportError:
        pass
    else:
        yield pathlib.Path(_library_path.LIBRARY)
    here = pathlib.Path(__file__).resolve().parent
    yield here / LIBRARY_FILE
    yield here.parent.parent / "build" / "kelvadorin" / "capi" / LIBRARY_FILE
    # An install at this Python's own prefix (a virtual environment made
    # there), and at cmake's default prefix before ldconfig has run.
    yield pathlib.Path(sys.prefix) / "lib" / LIBRARY_FILE
    yield pathlib.Path("/usr/local/lib") / LIBRARY_FILE
    # The system loader's search path (/etc/ld.so.conf, LD_LIBRARY_PATH).
    yield ctypes.util.find_library("kelvadorin") or LIBRARY_FILE


def _declare(library):
    for name, (restype, argtypes) in _PROTOTYPES.items():
        function = getattr(library, name)
        function.restype = restype
        function.argtypes = argtypes
    return library


_library = None
_lock = threading.Lock()


def library():
    """The loaded library, loading it on first use."""
    global _library
    if _library is None:
        with _lock:
            if _library is None:
                _library = _load()
    return _library


def _load():
    tried = []
    for place in candidates():
        if isinstance(place, pathlib.Path) and not place.exists():
            tried.append(f"{place} (missing)")
            continue
        try:
            # errno after each call: the library leaves an I/O failure's error number there.
            return _declare(ctypes.CDLL(str(place), use_errno=True))
        except (OSError, AttributeError) as error:
            tried.append(f"{place} ({error})")
    raise ImportError(
        f"cannot load {LIBRARY_FILE}: install the library (`cmake --install build` in the Kelvadorin sources;"
        f' see its README, "Using the library from Python") or set {ENV_VAR} to its path. Tried: ' + "; ".join(tried),
        name="kelvadorin",
    )


def take_string(pointer):
    """Copies and frees a message the library handed over (a c_void_p)."""
    if not pointer.value:
        return ""
    try:
        return ctypes.string_at(pointer.value).decode("utf-8", "replace")
    finally:
        library().kdr_string_free(pointer)

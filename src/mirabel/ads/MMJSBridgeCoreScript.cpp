// The built-in core script of ad pages: the page side of the bridge. Ad pages normally carry
// their own copy ("mmbridge.js"); this one defines what the app relies on.
#include "src/mirabel/ads/MMJSBridge.h"

namespace quillan::mirabel {

// A Device method such as vibrate() goes through command(), which leaves out null and undefined
// fields, percent-encodes the rest and queues the result. vibrate() leaves as "mmbridge:vibrate",
// and launchYoutube("a b") as "mmbridge:launchYoutube?url=a%20b". The sending flag stays true
// until sendNext() finds the queue empty, so a command added meanwhile joins the running chain of
// timers and two chains never compete for the same turn. Answers return when set(...) is called on
// the matching object. They are dropped while Device.available is false or no callback is
// registered, so Device.init has to come before any answer.
const std::string& MMJSBridge::builtInCoreJS() {
    // Device.init may run more than once. _unloadHooked stops the unload hook from being saved as
    // its own predecessor, which would make it call itself without end, and _initDone limits
    // initCallback to one call, counted only once a callback exists. Tracking entries are encoded
    // twice: incrementKey("a b") is queued as "incrementKey?key=a%20b" and batched as
    // "incrementKey%3Fkey%3Da%2520b", so the "&" joining entries cannot be mistaken for one inside
    // an entry. On unload, flush(true) sets window.location directly, because a timer started then
    // could not be relied on to fire.
    static const std::string script = R"JS((function () {
if (window.Device && window.Device.bridgeVersion) return;

// Every command leaves the page as a navigation to "mmbridge:<method>?<args>". A page can only
// navigate once per turn, so commands wait in line and leave one per turn.
var pending = [];
var sending = false;
function sendNext() {
    if (!pending.length) { sending = false; return; }
    window.location = "mmbridge:" + pending.shift();
    setTimeout(sendNext, 0);
}
function call_MMBridgeFunc(funcargs) {
    pending.push(funcargs);
    if (!sending) { sending = true; setTimeout(sendNext, 0); }
}
window.call_MMBridgeFunc = call_MMBridgeFunc;

function enc(value) { return encodeURIComponent(String(value)); }
function query(fields) {
    var out = [];
    for (var key in fields) {
        if (Object.prototype.hasOwnProperty.call(fields, key) && fields[key] !== undefined && fields[key] !== null)
            out.push(enc(key) + "=" + enc(fields[key]));
    }
    return out.join("&");
}
function command(method, fields) {
    var args = fields ? query(fields) : "";
    call_MMBridgeFunc(args ? method + "?" + args : method);
}

// A value the app answers through set(...), handed to the callback given to init(...).
function Answer(getter) {
    var self = { callback: null };
    self.init = function (func) { self.callback = func; };
    self.set = function () {
        if (!Device.available || typeof self.callback !== "function") return;
        self.callback.apply(null, arguments);
    };
    if (getter) self.get = function (func) { if (func) self.callback = func; command(getter); };
    return self;
}

var Device = {
    available: false,
    bridgeVersion: "1.1",
    model: null,
    version: null,
    uuid: null,
    initCallback: null,
    sendTimestamps: false,
    _initDone: false,
    _savedUnload: null
};

Device.init = function (bridgeVersion, model, version, uuid) {
    if (!Device._unloadHooked) {
        Device._unloadHooked = true;
        Device._savedUnload = window.onunload || null;
        window.onunload = function (event) {
            Device.trackingEvent.flush(true);
            if (typeof Device._savedUnload === "function") return Device._savedUnload(event);
        };
    }
    Device.available = true;
    Device.bridgeVersion = bridgeVersion;
    Device.model = model;
    Device.version = version;
    Device.uuid = uuid;
    if (!Device._initDone && typeof Device.initCallback === "function") {
        Device._initDone = true;
        Device.initCallback();
    }
};

Device.DeviceID = Answer("getDeviceID");
Device.SDKVersion = Answer("getSDKVersion");
Device.BatteryLevel = Answer("getBatteryLevel");
Device.Location = Answer("getloc");
Device.Location.lat = 0;
Device.Location.lon = 0;
Device.Location.available = false;
(function () {
    var set = Device.Location.set;
    Device.Location.set = function (lat, lon, available) {
        Device.Location.lat = parseFloat(lat);
        Device.Location.lon = parseFloat(lon);
        Device.Location.available = available === "1" || available === 1;
        set(lat, lon, available);
    };
})();
Device.Orientation = Answer("initOrientation");
(function () {
    var init = Device.Orientation.init;
    Device.Orientation.init = function (func) { init(func); command("initOrientation"); };
})();
Device.AdData = {
    adID: Answer("getAdID"),
    onExpandStart: Answer(null),
    onExpandComplete: Answer(null),
    onCollapseStart: Answer(null),
    onCollapseComplete: Answer(null)
};

Device.Acceleration = {
    updateFreq: 1 / 40,
    shakeThreshold: 2.0,
    filteringFactor: 0.1,
    callback: null,
    shakeCallback: null,
    _callback: function (x, y, z, rx, ry, rz) {
        if (typeof Device.Acceleration.callback === "function")
            Device.Acceleration.callback(parseFloat(x), parseFloat(y), parseFloat(z),
                                         parseFloat(rx), parseFloat(ry), parseFloat(rz));
    },
    observe: function (bStart, optFreq) {
        var freq = optFreq ? optFreq : Device.Acceleration.updateFreq;
        if (!freq) freq = 1 / 40;
        command("getaccel", { start: bStart ? "true" : "false", freq: freq,
                              filteringFactor: Device.Acceleration.filteringFactor,
                              shakeThreshold: Device.Acceleration.shakeThreshold });
    }
};

Device.launchYoutube = function (url) { command("launchYoutube", { url: url }); };
Device.log = function (message) { command("log", { message: message }); };
Device.exec = function (method, fields) { command(method, fields); };
Device.vibrate = function () { command("vibrate"); };
Device.playsound = function (file) {
    if (!Device.available) { setTimeout(function () { Device.playsound(file); }, 500); return; }
    command("playsound", { file: file });
};
Device.dismissAd = function () { command("dismissAd"); };
Device.expandAd = function () { command("expandAd"); };
Device.launchApp = function (appURL, alternateID) { command("launchApp", { appURL: appURL, alternateID: alternateID }); };
Device.playVideo = function (videoURL, videoKey) { command("playVideo", { videoURL: videoURL, videoKey: videoKey }); };
Device.sendData = function (dataobj, optDuration) {
    var fields = {};
    for (var key in dataobj) if (Object.prototype.hasOwnProperty.call(dataobj, key)) fields[key] = dataobj[key];
    if (optDuration !== undefined && optDuration !== null) fields.MMUserDuration = optDuration;
    if (Device.sendTimestamps) fields._MM_Timestamp = Math.floor(new Date().getTime() / 1000);
    command("sendData", fields);
};

// Tracking calls wait 100 ms and leave together as one "batchedEvents" request; whatever is
// still waiting when the page goes away leaves then.
Device.trackingEvent = (function () {
    var queue = [];
    var timer = null;
    function flush(now) {
        if (timer !== null) { clearTimeout(timer); timer = null; }
        if (!queue.length) return;
        var entries = queue;
        queue = [];
        var encoded = [];
        for (var i = 0; i < entries.length; i++) encoded.push(enc(entries[i]));
        var request = "batchedEvents?" + encoded.join("&");
        if (now) window.location = "mmbridge:" + request;
        else call_MMBridgeFunc(request);
    }
    function add(method, key, val) {
        var entry = method + "?key=" + enc(key);
        if (val !== undefined) entry += "&val=" + enc(val);
        queue.push(entry);
        if (timer === null) timer = setTimeout(function () { flush(false); }, 100);
    }
    return {
        flush: flush,
        setString: function (key, val) { add("setTrackingEventString", key, val); },
        setNumber: function (key, val) { add("setTrackingEventNumber", key, val); },
        setValue: function (key, val) {
            if (typeof val === "number") add("setTrackingEventNumber", key, val);
            else add("setTrackingEventString", key, val);
        },
        setValues: function (fields) {
            for (var key in fields)
                if (Object.prototype.hasOwnProperty.call(fields, key)) this.setValue(key, fields[key]);
        },
        setDurationForKey: function (key, seconds) { add("setDurationForKey", key, seconds); },
        startTimerForKey: function (key) { add("startTimerForKey", key); },
        endTimerForKey: function (key) { add("endTimerForKey", key); },
        incrementKey: function (key) { add("incrementKey", key); }
    };
})();

window.Device = Device;
window.MMBridge = Device;
})();
)JS";
    // The string is built on the first call and shared by later ones, so the reference stays valid
    // while the program runs. Inside the raw literal, quotes and backslashes reach the page
    // unchanged, and the text must not contain the closing sequence of the literal. Running the
    // script again in a page changes nothing: the check at its top returns when window.Device
    // already has a bridgeVersion, so a copy that ran earlier keeps its queue and callbacks.
    return script;
}

} // namespace quillan::mirabel

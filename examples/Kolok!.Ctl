; Sample configuration of the Kolok! mailer.
;
; Tokens are separated by blanks; ";" starts a comment; quote a value that holds blanks or ";"
; ("" inside quotes gives one quote). "^" escapes: ^r ^n ^t ^b ^f ^^, ^xHH (hex), ^0OOO (octal),
; ^DDD (decimal); "^" at a line end joins the next line. Directives work anywhere:
;   %(text)      shows the text while the file is read
;   $(NAME)      the value of the environment variable NAME (the upper-case name when unset)
;   @(file)      reads another file here (it must hold whole sections)
; Paths here are relative to the directory the mailer is started in.

"%(Sample configuration: virtual modem on 127.0.0.1)"

Define Miscellaneous
    Circle          60 30           ; random pause between passes: max, min (seconds)
    ReScan          600             ; seconds between outbound rescans
    LogName         "Kolok!.Log"
    LogBuffer       4               ; KB of log write-behind buffer
    LogCharset      UTF-8           ; CP866 (default) or UTF-8
    InBound         ./inbound       ; unprotected sessions
    Protected       ./protected     ; password-protected sessions
    OutBound        ./outbound 2    ; outbound root and its (default) zone
    Flags           ./flags         ; flag files named without a path
    TBoxes          ./tboxes        ; per-system file boxes (not created)
    BSYMaxAge       3               ; hours before a busy flag is stale
    ; BSYCheck        0               ; 0: no busy-flag housekeeping  (0 is the default; numbers must be above 0)
    TimeSlice       Yes
    ScanBefore      Yes
    ScanAfter       Yes
    RetryAfterExtern Yes
    HoldOnCall      No
    DiscardPartialPKT Yes
    DOSTime         No
    PasswordAbort   No
    ZDebug          No
    EMSIDebug       No
    Sound           No
    Alarm           No
    ZMH             "1.05:00-1.06:00,2.05:00-2.06:00,3.05:00-3.06:00,4.05:00-4.06:00,5.05:00-5.06:00,6.05:00-6.06:00,7.05:00-7.06:00"
    CallTime        CM
    AnswerTime      CM
    MaxTry          10              ; call attempts per system
    WaitMailer      60              ; seconds to wait for the remote mailer
    MaxInComing     5
    MaxOutGoing     5
    Execute         Mailer          ; or Terminal
    EMSILog         "emsi.log"
    Password        "Kolok!.Pwd"
    BaseName        "./temp/resume.dat"
    Schedule        "Kolok!.Sch"
    Compiled        "Kolok!.Scc"
    Trashhold       3600            ; how late (seconds) an event may still start
    Priority        Regular         ; IdleTime, Regular, TimeCritical, ForeGroundServer
    ; ForeGroundDelta 0  (0 is the default; numbers must be above 0)
    ; EmptyExit       0               ; 0: never end because the queue is empty  (0 is the default; numbers must be above 0)
End

Define Modem
    Port            1
    Device          "tcp:127.0.0.1:24554"   ; built-in virtual modem; or a tty such as /dev/ttyS0
    Baud            115200
    Init            "ATZ^r"
    Answer          "ATA^r"
    HangUp          "ATH0^r"
    DialPrefix      "ATD"
    DialSuffix      "^r"
    Carrier         60              ; seconds to wait for CONNECT
    ; Delay           0               ; ms between command characters  (0 is the default; numbers must be above 0)
    FailSafe        60
    ; Monitor         0  (0 is the default; numbers must be above 0)
    FOSSIL          Block
    FlowControl     HardWare
    BreakMode       No
    Window          No
    QueueStats      No
    Collision       Yes
    FuckingTelebit  No
    ARQ             "/ARQ"
    WindowAt        3 3
    WindowOff       5
    MinInBound      300
    MinOutBound     300
    Special         "V34" "ATD"
End

Define Protocol
    ; ZStartBlock     0               ; 0: start with the largest block  (0 is the default; numbers must be above 0)
    ZBaseTimeOut    120
    ; ZCheckCpsAfter  0  (0 is the default; numbers must be above 0)
    ZTimeOut        2400 60         ; speed, seconds
    ZMinOutCps      9600 100        ; speed, minimum CPS
    ZMinInCps       9600 100
End

Define EMSI
    Address         2:5020/9999
    Address         2:5020/9999.1
    System          "Kolok Sample Station"
    SysOp           "Sample Sysop"
    Place           "Moscow"
    Phone           "-Unpublished-"
    Speed           "33600"
    Flags           "XA,V34"
End

Define Video
    VideoMode       C80
    Status          0x1F
    Border          0x17
    Action          0x1E
End

Define Translate
    Local           "095"
    Country         "7"
    International   "8W10"
    Area            "7-095-" ""
    Area            "7-" "8W"
End

Define XLAT
    Display         "Kolok" "Колок"
End

Define Process
    Process         Multi
    After           NetMail Create "netmail.flg"
    After           ArcMail Run "echo toss"
    Online          Mask ".*\.tic" Create "tic.flg"
    Flag            "rescan.now" ReScan
End

Define FREQ
    FREQ            Yes             ; Yes, No, Listed, Protected
    SessionTime     600
    SessionSize     1048576
    DaySize         10485760
    Time            CM
    Path            ./pub
    Alias           FILES ./pub/files.lst
    BaseFile        "Kolok!.Frq"
    MinBaud         2400
    ASyncProcessor  Yes
End

Define EchoSplit
    ; Size            0               ; 0: no splitting  (0 is the default; numbers must be above 0)
    Circle          600
    Delete          No
End

Define KEYS
    alt-p           Poll Crash 2:5020/1
    alt-r           ReScan
    f10             Log "Operator mark"
End

Define External
    BBS             No
    Time            "00:00-07:00"
    MinBaud         2400
    Connect         "FAX" Exec "echo fax"
    HandShake       "BBS" Run "echo bbs"
    RunBBS          Exec "echo bbs"
End

Define Calls
    Allowed
    Address         "2:50[0-9][0-9]/.*"
    Exept
    Flag            "HOLD"
End

; One system we exchange mail with: the loopback peer on port 24555.
Define 2:5020/1
    Mode            Crash
    Phone           "127.0.0.1:24555"
    Carrier         30
    MaxTry          5
    Time            "08:00-23:00"
    InBound         ./inbound/5020.1
    Address         2:5020/9999
    Hidden
        Phone       "127.0.0.1:24556"
        Time        "22:00-06:00"
    End
End

Complete.

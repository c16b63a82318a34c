; A DOS node for the emulator test, as a board's node program opens and
; locks the user base: a .COM program for nasm (nasm -f bin).
;
; Copyright 2026 kx_grd10 developers. Licensed as the rest of the project
; (Expat/MIT, see packaging/copyright).
;
; Run from the drive's root, with the board at C:\BBS. In order:
;   STARTED.FLG  written first: the program ran at all;
;   opens BBS\MWORK\USERS.DAT for reading and writing, deny none
;   (INT 21h AX=3D42h), as the host's nodes share it;
;   tries to lock record 3, bytes 2048 to 3071 (INT 21h AH=5Ch, AL=0);
;   LOCKRC.TXT   the lock call's result in decimal: 0 when granted, else
;                the DOS error in AX (1 where the emulator has no such call);
;   HOLDING.FLG  written last: it holds the file open (and the lock, if any);
;   then waits, the file open, until RELEASE.FLG can be opened, unlocks,
;   closes and exits with 0. Where USERS.DAT cannot be opened it writes
;   OPENFAIL.TXT with the DOS error and exits with 1.

        org 100h

record_offset   equ 2048            ; record 3 of 1024-byte records
record_length   equ 1024

start:
        mov dx, started_name
        mov si, started_name
        mov cx, 1
        call write_file

        mov ax, 3D42h               ; open, read/write, deny none
        mov dx, users_name
        int 21h
        jnc .opened
        mov dx, openfail_name
        call write_number
        mov ax, 4C01h
        int 21h
.opened:
        mov [handle], ax

        mov ax, 5C00h               ; lock region
        mov bx, [handle]
        xor cx, cx
        mov dx, record_offset
        xor si, si
        mov di, record_length
        int 21h
        jc .refused
        xor ax, ax
        mov byte [locked], 1
.refused:
        mov dx, lockrc_name
        call write_number

        mov dx, holding_name
        mov si, holding_name
        mov cx, 1
        call write_file

.wait:                              ; until the test lets go
        mov ax, 3D00h
        mov dx, release_name
        int 21h
        jc .wait
        mov bx, ax
        mov ah, 3Eh
        int 21h

        cmp byte [locked], 0
        je .close
        mov ax, 5C01h               ; unlock region
        mov bx, [handle]
        xor cx, cx
        mov dx, record_offset
        xor si, si
        mov di, record_length
        int 21h
.close:
        mov ah, 3Eh
        mov bx, [handle]
        int 21h
        mov ax, 4C00h
        int 21h

; Writes AX in decimal as the whole of the file named at DX.
write_number:
        push dx
        mov di, digits_end
        mov cx, 10
.digit:
        xor dx, dx
        div cx
        add dl, '0'
        dec di
        mov [di], dl
        test ax, ax
        jnz .digit
        mov si, di
        mov cx, digits_end
        sub cx, di
        pop dx
        ; falls through

; Creates (or empties) the file named at DX and writes CX bytes from SI.
write_file:
        push cx
        mov ah, 3Ch
        xor cx, cx
        int 21h
        pop cx
        jc .done
        mov bx, ax
        mov dx, si
        mov ah, 40h
        int 21h
        mov ah, 3Eh
        int 21h
.done:
        ret

users_name      db 'BBS\MWORK\USERS.DAT', 0
started_name    db 'STARTED.FLG', 0
openfail_name   db 'OPENFAIL.TXT', 0
lockrc_name     db 'LOCKRC.TXT', 0
holding_name    db 'HOLDING.FLG', 0
release_name    db 'RELEASE.FLG', 0
handle          dw 0
locked          db 0
digits          db '00000'
digits_end:

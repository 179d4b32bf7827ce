/* Baseline for the load benchmark: the same request loop written plainly in
 * C, reading the file through stdio one character at a time and applying
 * the text-mode rules in that loop. The log goes to stdout with stdio's own
 * buffering.
 *
 *   stdio_server [PORT]     (default 666)
 */
#include <arpa/inet.h>
#include <locale.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

/* Serves one datagram at a time on a single thread: main receives a request, cuts it into a file
   name and a symbol, has count_symbols read the file, and sends the answer before it receives
   again. The name buffer carries data both ways, since a failed open replaces the name with the
   error text that main then sends. The counter below rises and falls within one request, so the
   log shows one user during it and none after. */
static int users_online = 0;

/* Returns the count, or -1 when the file doesn't open; file_name must then have room for the 260
   bytes of message. */
static int count_symbols(char *file_name, char symbol) {
    char message[260];
    int count = 0;
    int c;
    FILE *file = fopen(file_name, "rt");
    memset(message, 0, sizeof message);
    if (file == NULL) {
        /* The precision makes the longest text fit exactly: 21 characters before the name, 237 of
           it, the exclamation mark and the terminator are 260. */
        snprintf(message, sizeof message, "(Function)Can't open %.237s!", file_name);
        strcpy(file_name, message);
        return -1;
    }
    /* A 0x1A byte ends the text even when more bytes follow it. */
    while ((c = fgetc(file)) != EOF && c != 0x1A) {
        /* CR LF counts as a single newline. After a lone CR the byte read ahead goes back, so that
           CR CR LF still gives one CR and one newline. */
        if (c == '\r') {
            int next = fgetc(file);
            if (next == '\n')
                c = '\n';
            else if (next != EOF)
                ungetc(next, file);
        }
        /* fgetc gives 0 to 255; the cast brings bytes above 127 to the same sign as symbol where
           char is signed. */
        if ((char)c == symbol) ++count;
    }
    printf("(Function): file:%s, symbols = %d\n", file_name, count);
    fclose(file);
    return count;
}

static void print_users(void) {
    if (users_online != 0)
        printf("%d user on-line\n", users_online);
    else
        printf("No User on line\n");
}

int main(int argc, char **argv) {
    char buff[1024];
    char bytes[12];
    struct sockaddr_in local_addr, client_addr;
    socklen_t client_addr_size;
    char *file_name;
    int udp_socket;
    int port = argc > 1 ? atoi(argv[1]) : 666;

    setlocale(LC_ALL, "Russian");
    printf("UDP DEMO Server\n");
    udp_socket = socket(AF_INET, SOCK_DGRAM, 0);
    memset(&local_addr, 0, sizeof local_addr);
    local_addr.sin_family = AF_INET;
    local_addr.sin_port = htons((unsigned short)port);
    local_addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (udp_socket < 0 || bind(udp_socket, (struct sockaddr *)&local_addr, sizeof local_addr) != 0) {
        printf("bind error\n");
        return -1;
    }
    file_name = calloc(1024, 1);
    memset(buff, 0, sizeof buff);
    for (;;) {
        struct hostent *host;
        char symbol;
        int result, length, sent;
        int n;
        /* Set again for each receive, because recvfrom overwrites it with the length of the
           sender's address. */
        client_addr_size = sizeof client_addr;
        n = (int)recvfrom(udp_socket, buff, 1023, 0, (struct sockaddr *)&client_addr, &client_addr_size);
        if (n > 0) printf("Get %d bytes\n", n);
        /* Also passes over a failed receive (-1); neither case gets a reply. */
        if (n < 3) continue;
        /* The last three bytes are a separator, the symbol and an ending byte: "a.txt e\n" has n =
           8, so the name is 5 bytes and the symbol is buff[6]. */
        strncpy(file_name, buff, (size_t)(n - 3));
        file_name[n - 3] = 0;
        symbol = buff[n - 2];
        printf("C=>S:%s:%c\n", file_name, symbol);
        host = gethostbyaddr(&client_addr.sin_addr, 4, AF_INET);
        printf("+%s [%s:%d] new DATAGRAM!\n", host ? host->h_name : "Unknown host",
               inet_ntoa(client_addr.sin_addr), ntohs(client_addr.sin_port));
        ++users_online;
        print_users();
        if (!strcmp(file_name, "exit") || !strcmp(file_name, "Exit") || !strcmp(file_name, "EXIT")) {
            strcpy(buff, "Exiting...\n");
            printf("Server:%s\n", buff);
            printf("Sent %d bytes\n", (int)sendto(udp_socket, buff, strlen(buff), 0,
                                                  (struct sockaddr *)&client_addr, sizeof client_addr));
            /* The symbol's byte becomes the exit status, 48 for '0'; exit also flushes the
               buffered log. */
            exit(symbol);
        }
        result = count_symbols(file_name, symbol);
        memset(buff, 0, sizeof buff);
        if (result < 0) {
            /* By now file_name holds the error text from count_symbols. */
            strcpy(buff, file_name);
        } else {
            strcpy(buff, "Answer:");
            snprintf(bytes, sizeof bytes, "%d", result);
            strcat(buff, bytes);
        }
        strcat(buff, "\n");
        printf("Server:%s\n", buff);
        length = (int)strlen(buff);
        sent = (int)sendto(udp_socket, buff, (size_t)length, 0, (struct sockaddr *)&client_addr,
                           sizeof client_addr);
        printf("Sent %d bytes\n", sent);
        memset(buff, 0, sizeof buff);
        --users_online;
        printf("-disconnect\n");
        print_users();
    }
}

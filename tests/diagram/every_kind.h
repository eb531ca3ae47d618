// Diagrams of every kind, like those of the kinds' own tests, with the long names and labels
// that once reached past an edge of the view (a radar chart's axis labels and legend, a state
// diagram's edge label) and the shapes whose edges once met their boxes badly (a back edge beside
// its forward edge, four edges on one side of a state, class markers and cardinalities, block
// arrows past other blocks, markers on short stubs). Shared by the tests that check every drawing.
#pragma once

#include <string>
#include <vector>

namespace orvex::diagram::test {

inline const std::vector<std::string>& diagrams_of_every_kind() {
  static const std::vector<std::string> kDiagrams = {
      // graph kinds on the layered layout
      "graph TD\nA[Start] --> B{Is it?}\nB -->|Yes| C[OK]\nC --> D[Rethink]\nD --> B\nB ---->|No| E[End]",
      "graph LR\nA -->|a rather long label| B\nB --> C\nC -->|back again| A\nsubgraph S [A titled group]\nB\nC\nend",
      "graph BT\nA --> B\nB --> C\nA -->|skip| C",
      "stateDiagram-v2\n[*] --> Idle\nIdle --> Running : start the engine now\nRunning --> Idle : stop\n"
      "Running --> [*]",
      "stateDiagram-v2\n[*] --> Idle\nIdle --> Running\nRunning --> Paused : pause\n"
      "Paused --> Running : resume\nRunning --> Completed\nRunning --> Failed\nCompleted --> [*]",
      "classDiagram\nclass Account {\n  +String owner\n  +deposit(amount) bool\n}\n"
      "Account --> Invoice : issues\nAccount <|-- Savings",
      "erDiagram\nCUSTOMER ||--o{ ORDER : places\nORDER ||--|{ LINE-ITEM : contains\n"
      "CUSTOMER {\n  string name\n  int id PK \"the key\"\n}",
      "requirementDiagram\nrequirement test_req {\nid: 1\ntext: the test text.\nrisk: high\n"
      "verifymethod: test\n}\nelement test_entity {\ntype: simulation\n}\ntest_entity - satisfies -> test_req",
      "block-beta\ncolumns 3\na[\"A wide block\"] b c\nd:2 e",
      // chart kinds
      "sequenceDiagram\nparticipant Alice\nparticipant Bob\nAlice->>Bob: Hello Bob, how are you?\n"
      "Bob-->>Alice: Fine\nnote right of Bob: a note on the right side of Bob",
      "sequenceDiagram\nbox Aqua Customer side\nparticipant U as User\nparticipant A as App\nend\n"
      "box Back office\nparticipant S as Server\nend\nU->>A: open\nA->>S: request\nS-->>A: push",
      "C4Context\ntitle System Context\nPerson(p, \"Customer\", \"A customer of the bank\")\n"
      "System(s, \"Banking System\", \"Lets customers see their accounts\")\nRel(p, s, \"Uses\")",
      "gantt\ntitle A plan\nsection One\nA very long task name here :a1, 2024-01-01, 30d\n"
      "Another :a2, after a1, 20d",
      "pie title Pets adopted\n\"Dogs\" : 386\n\"Cats\" : 85\n\"A rather long name for rats\" : 15",
      "gitGraph\ncommit\nbranch develop\ncheckout develop\ncommit id: \"a long commit id\"\n"
      "checkout main\nmerge develop tag: \"v1.0.0\"",
      "journey\ntitle My working day\nsection Go to work\nMake tea: 5: Me\nGo upstairs: 3: Me, Cat\n"
      "section Go home\nGo downstairs: 5: Me",
      "timeline\ntitle History of social media\n2002 : LinkedIn\n2004 : Facebook : Google\n2005 : Youtube",
      "mindmap\n  Root of the map\n    A first branch\n      A leaf\n    B",
      "kanban\nTodo\n  a[Write the report]\n  b[Review]\nDone [Done]\n  c[Ship it]",
      // what users write that was once left out: a card's ticket, commit ids, tags and types, a
      // pie's title on its first line, and titles and names longer than the drawing is wide
      "kanban\nSupport\n  Printer jams@{ ticket: 'SUP-2211', assigned: 'Ann', priority: 'High' }\n"
      "  Refund@{ ticket: 'SUP-2212' }",
      "gitGraph\ncommit id: \"init\"\ncommit tag: \"v2.0.1\"\nbranch fix order: 1\ncheckout fix\n"
      "commit id: \"mend\" type: HIGHLIGHT\ncommit type: REVERSE\ncheckout main\nmerge fix id: \"release\" tag: \"v2.1.0\"",
      "pie showData title Pets adopted by volunteers\n\"Dogs\" : 386\n\"Cats\" : 85",
      "journey\ntitle How a new customer of the cooperative bank opens an account, orders a card and pays\n"
      "section Open\nSign up: 4: Ann\nOrder a card: 7: Ann, Bob",
      "gantt\ntitle A plan\nsection One\nCheckout backup of the sensor dataset for every customer export "
      "and then some more words :a1, 2024-02-10, 5d\nAnother :a2, 2024-01-01, 60d",
      "C4Container\nSystem_Boundary(b, \"The internet banking platform of the cooperative bank, its web "
      "and mobile front ends and every service behind them\") {\nContainer(c, \"Cache\", \"Redis\")\n}\n"
      "Person(p, \"Clerk\")\nRel(p, c, \"Reads\")",
      "xychart-beta\ntitle \"Sales revenue\"\nx-axis [jan, feb, mar, apr]\ny-axis \"Revenue (in $)\" 4000 --> 11000\n"
      "bar [5000, 6000, 7500, 8200]\nline [5000, 6000, 7500, 8200]",
      "xychart-beta horizontal\nline [5, 5]\n",
      "quadrantChart\ntitle Reach and engagement\nx-axis Low Reach --> High Reach\n"
      "y-axis Low Engagement --> High Engagement\nquadrant-1 We should expand\n"
      "quadrant-2 Need to promote\nquadrant-3 Re-evaluate\nquadrant-4 May be improved\n"
      "Campaign A: [0.3, 0.6]\nCampaign B: [0.45, 0.23]",
      "sankey-beta\nAgricultural waste,Bio-conversion,124.7\nBio-conversion,Liquid,0.6\n"
      "Bio-conversion,Losses,26.8",
      "radar-beta\naxis Efficiency, Speed, Maintainability, Robustness\n"
      "curve Current system{3, 4, 2, 3}\ncurve Proposed redesign of the system{4, 3, 4, 5}",
      "packet-beta\n0-15: Source Port\n16-31: Destination Port\n32-63: Sequence Number",
      "info",
      // edges that meet their boxes
      "graph TD\nA[Start] --> B{Is it?}\nB --> C[OK]\nC --> B\nB --> D[End]",
      "classDiagram\nclass Run {\n  +String id\n}\nRun \"1\" --> \"*\" Event : emits\nRun <|-- OptimizerRun",
      "classDiagram\ndirection LR\nA *-- B\nA o-- C\nA <|.. D\nA ..> E\nB --> A",
      // class markers at a relation's start, on ends spread along one side, whose lines once
      // turned a few units past the marker
      "classDiagram\nclass Animal {\n  +String name\n  +eat() void\n}\nAnimal <|-- Duck\nAnimal <|-- Fish\n"
      "Animal <|-- Zebra\nAnimal *-- Leg\nAnimal o-- Owner\nDuck ..> Pond\nFish --> Pond : lives in\n"
      "Owner \"1\" --> \"*\" Duck : feeds",
      "block-beta\ncolumns 3\na[\"Page\"] b[\"Dispatcher\"] c[\"Services\"]\nd:2 e\na --> b\na --> c\nc --> a\nd --> e",
      "requirementDiagram\nrequirement r {\nid: 1\n}\nelement e {\ntype: t\n}\ne - satisfies -> r\ne - verifies -> r\nr - contains -> e",
      // arrows into one small final state, two of them on one side; a fan whose arrows turn
      // into their boxes
      "stateDiagram-v2\n[*] --> Idle\nIdle --> Done\nIdle --> Failed\nIdle --> Left\nDone --> [*]\nFailed --> [*]\n"
      "Left --> [*]",
      "graph TD\nR[Root] --> A[A wide first child]\nR --> B[Second]\nR --> C[Third]\nR --> D[A fourth and wide child]\n"
      "R --> E[Fifth]\nR --> F[Sixth]\nR --> G[Seventh child of the root]",
  };
  return kDiagrams;
}

}  // namespace orvex::diagram::test
